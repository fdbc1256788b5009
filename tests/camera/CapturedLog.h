/*
 * Diverts Qt's process-wide message handler into a static list while an object lives, and puts the
 * earlier handler back afterwards. Messages can come from several threads, so the handler and
 * take() share one mutex. The list outlives each object: lines nobody took are still there for the
 * next one.
 */
#pragma once

#include <QLoggingCategory>
#include <QString>
#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

// Collects the messages logged while it lives, each as "category: text".
struct CapturedLog {
    static inline std::mutex mutex;
    static inline std::vector<std::string> lines;
    static void handler(QtMsgType, const QMessageLogContext& context, const QString& message) {
        std::lock_guard lock(mutex);
        lines.push_back(std::string(context.category ? context.category : "") + ": " + message.toStdString());
    }
    CapturedLog() { previous = qInstallMessageHandler(handler); }
    ~CapturedLog() { qInstallMessageHandler(previous); }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        // Swapping in an empty list means a second call returns only what was logged since the
        // first.
        return std::exchange(lines, {});
    }
    QtMessageHandler previous;
};

// How many of `lines` contain `part`.
inline long countContaining(const std::vector<std::string>& lines, const std::string& part) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

}  // namespace corvane
