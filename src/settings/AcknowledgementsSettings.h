#pragma once

#include <functional>
#include <string>
#include <vector>

#include "settings/Form.h"

namespace corvane {

// The sub-page that credits the open-source parts Corvane ships or links, each with its licence as
// installed with the program.
class AcknowledgementsSettings : public FormPage {
    Q_OBJECT
public:
    struct Part {
        QString name;
        QString use;
        QString source;
        // The licence text's path below the data directory.
        std::string file;
    };
    static const std::vector<Part>& parts();
    // The whole licence text, or empty when the file is missing, unreadable or not UTF-8.
    static QString licence(const std::string& file);

    explicit AcknowledgementsSettings(std::function<void()> back, QWidget* parent = nullptr);
};

}  // namespace corvane
