'''A stand-in BlueZ for the scanner benchmark: one powered adapter and DEVICES LE devices, each
advertising RATE times a second (an RSSI change per advertisement), for SECONDS seconds.

Usage: bluez_flood.py BUS_ADDRESS DEVICES RATE SECONDS
'''
import random
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
address, count, rate, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
bus = dbus.bus.BusConnection(address)
name = dbus.service.BusName('org.bluez', bus)
ADAPTER = '/org/bluez/hci0'
devices = ['%s/dev_CA_FE_00_00_%02X_%02X' % (ADAPTER, i >> 8, i & 0xFF) for i in range(count)]


class Root(dbus.service.Object):
    @dbus.service.method('org.freedesktop.DBus.ObjectManager', out_signature='a{oa{sa{sv}}}')
    def GetManagedObjects(self):
        objects = {ADAPTER: {'org.bluez.Adapter1': {'Address': '00:01:02:03:04:05', 'Powered': True}}}
        for path in devices:
            address = path.rsplit('dev_', 1)[1].replace('_', ':')
            objects[path] = {'org.bluez.Device1': {
                'Address': address, 'Adapter': dbus.ObjectPath(ADAPTER), 'Name': 'Bench ' + address,
                'RSSI': dbus.Int16(-70), 'Connected': False, 'Paired': False}}
        return objects


class Adapter(dbus.service.Object):
    @dbus.service.method('org.bluez.Adapter1', in_signature='a{sv}')
    def SetDiscoveryFilter(self, _filter):
        pass

    @dbus.service.method('org.bluez.Adapter1')
    def StartDiscovery(self):
        pass

    @dbus.service.method('org.bluez.Adapter1')
    def StopDiscovery(self):
        pass


class Device(dbus.service.Object):
    @dbus.service.signal('org.freedesktop.DBus.Properties', signature='sa{sv}as')
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


Root(bus, '/')
Adapter(bus, ADAPTER)
objects = [Device(bus, path) for path in devices]
loop = GLib.MainLoop()
interval_ms = 10  # every 10 ms, the share of advertisements due in it
per_round = count * rate * interval_ms / 1000.0
state = {'owed': 0.0, 'next': 0, 'end': time.monotonic() + seconds}


def flood():
    state['owed'] += per_round
    while state['owed'] >= 1:
        state['owed'] -= 1
        device = objects[state['next']]
        state['next'] = (state['next'] + 1) % len(objects)
        device.PropertiesChanged('org.bluez.Device1', {'RSSI': dbus.Int16(random.randint(-95, -40))}, [])
    if time.monotonic() > state['end']:
        loop.quit()
        return False
    return True


GLib.timeout_add(interval_ms, flood)
print('ready', flush=True)
loop.run()
