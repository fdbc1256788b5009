'''python3-dbusmock template standing in for fprintd in the owner-check tests.

One reader whose enrolled fingers come from the "fingers" parameter. Verification results are
sent by the test itself, with the mock interface's EmitSignal on the device.
'''

import dbus

BUS_NAME = 'net.reactivated.Fprint'
MAIN_OBJ = '/net/reactivated/Fprint/Manager'
MAIN_IFACE = 'net.reactivated.Fprint.Manager'
SYSTEM_BUS = True

DEVICE_PATH = '/net/reactivated/Fprint/Device/0'
DEVICE_IFACE = 'net.reactivated.Fprint.Device'


def load(mock, parameters):
    fingers = list(parameters.get('fingers', []))

    def list_enrolled(_self, _user):
        if not fingers:
            raise dbus.exceptions.DBusException('No enrolled prints',
                                                name='net.reactivated.Fprint.Error.NoEnrolledPrints')
        return dbus.Array(fingers, signature='s')

    mock.AddMethod(MAIN_IFACE, 'GetDefaultDevice', '', 'o', f'ret = dbus.ObjectPath("{DEVICE_PATH}")')
    mock.AddObject(DEVICE_PATH, DEVICE_IFACE,
                   {'name': 'Stand-in reader', 'scan-type': 'press', 'num-enroll-stages': dbus.Int32(5)},
                   [
                       ('ListEnrolledFingers', 's', 'as', list_enrolled),
                       ('Claim', 's', '', ''),
                       ('Release', '', '', ''),
                       ('VerifyStart', 's', '', ''),
                       ('VerifyStop', '', '', ''),
                   ])
