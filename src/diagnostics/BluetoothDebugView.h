#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QWidget>

#include "app/ports/Scheduler.h"
#include "diagnostics/BluetoothDebugContent.h"
#include "diagnostics/RecordingOutcome.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;

namespace corvane {

class ProximityMonitor;

// The panel's device list: section titles and device rows, in the order shown.
class DeviceListModel : public QAbstractListModel {
    Q_OBJECT

  public:
    enum Role { HeaderRole = Qt::UserRole + 1, IdRole, DetailsRole, SignalRole, AgeRole, DimmedRole };

    struct Entry {
        QString header;  // set on a section title
        bluetoothdebug::DeviceRow row;
        bool operator==(const Entry&) const = default;
    };

    explicit DeviceListModel(QObject* parent = nullptr);
    // Updates rows in place while the list keeps its shape; otherwise starts over.
    void setSections(const std::vector<bluetoothdebug::Section>& sections);
    const std::vector<Entry>& entries() const { return entries_; }
    std::optional<int> rowOf(const std::string& id) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

  private:
    std::vector<Entry> entries_;
};

// Watches and drives the Bluetooth proximity monitor: listening, the devices heard, following
// the paired device, signal recordings and the follow log. Everything it shows lives in the
// monitor; the panel keeps only the selection, the names-only switch and the typed label.
class BluetoothDebugView : public QWidget {
    Q_OBJECT

  public:
    BluetoothDebugView(ProximityMonitor& proximity, Scheduler& scheduler, RevealFile reveal,
                       QWidget* parent = nullptr);
    // Listening and a running recording belong to the monitor: they outlive the panel.
    ~BluetoothDebugView() override;

    const std::optional<std::string>& selection() const { return selection_; }
    void select(const std::optional<std::string>& id);

    // What tests read.
    QCheckBox* listenSwitch() const { return listen_; }
    QLabel* problemLabel() const { return problem_; }
    QCheckBox* namedOnlySwitch() const { return namedOnly_; }
    QListView* list() const { return list_; }
    DeviceListModel* listModel() const { return model_; }
    QLineEdit* labelField() const { return label_; }
    QPushButton* recordButton() const { return record_; }
    QWidget* recordingRow() const { return recordingRow_; }
    QLabel* elapsedLabel() const { return elapsed_; }
    QPushButton* stopButton() const { return stop_; }
    RecordingOutcome* outcome() const { return outcome_; }
    QLabel* followingLabel() const { return following_; }
    QPushButton* saveFollowLogButton() const { return saveLog_; }

  private:
    void refreshListening();
    void refreshList();
    void refreshRecording();
    void refreshFollowing();
    void tickElapsed();
    void selectionChanged();

    ProximityMonitor& proximity_;
    Scheduler& scheduler_;
    RevealFile reveal_;
    std::optional<std::string> selection_;
    bool restoringSelection_ = false;

    QCheckBox* listen_ = nullptr;
    QLabel* problem_ = nullptr;
    QCheckBox* namedOnly_ = nullptr;
    QListView* list_ = nullptr;
    DeviceListModel* model_ = nullptr;
    QLineEdit* label_ = nullptr;
    QPushButton* record_ = nullptr;
    QWidget* recordingRow_ = nullptr;
    QLabel* elapsed_ = nullptr;
    QPushButton* stop_ = nullptr;
    RecordingOutcome* outcome_ = nullptr;
    QLabel* following_ = nullptr;
    QPushButton* saveLog_ = nullptr;
    Scheduler::Handle elapsedTick_;
};

}  // namespace corvane
