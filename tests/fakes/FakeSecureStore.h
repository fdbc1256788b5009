#pragma once

#include <map>
#include <mutex>

#include "app/SecureStore.h"

namespace corvane {

// In-memory secret store; like the real one it may be used from any thread. `failWrites` makes every
// write fail and keep the previous item; `locked` makes reads, writes and deletes fail, as a locked
// keyring or one that is not there does.
class FakeSecureStore final : public SecureStore {
public:
    static constexpr const char* kLockedReason = "the keyring is locked";

    Read read(const std::string& account) const override {
        std::lock_guard lock(mutex_);
        if (locked_) return Read::failed(kLockedReason);
        auto it = items_.find(account);
        if (it == items_.end()) return Read::absent();
        return Read::found(it->second);
    }

    bool write(const Bytes& data, const std::string& account) override {
        std::lock_guard lock(mutex_);
        ++writes_;
        if (failWrites_ || locked_) return false;
        items_[account] = data;
        return true;
    }

    bool remove(const std::string& account) override {
        std::lock_guard lock(mutex_);
        ++removes_;
        if (locked_) return false;
        items_.erase(account);
        return true;
    }
    void setLocked(bool locked) {
        std::lock_guard lock(mutex_);
        locked_ = locked;
    }

    void setFailWrites(bool fail) {
        std::lock_guard lock(mutex_);
        failWrites_ = fail;
    }
    int writeCount() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    int removeCount() const {
        std::lock_guard lock(mutex_);
        return removes_;
    }
    std::map<std::string, Bytes> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, Bytes> items_;
    bool failWrites_ = false;
    bool locked_ = false;
    int writes_ = 0;
    int removes_ = 0;
};

}  // namespace corvane
