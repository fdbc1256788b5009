/*
 * Runs a whole PAM transaction inside each check() call, keeping nothing but the service name
 * between calls. PAM calls converse() back while authenticating, and the password reaches it
 * through a pointer to check()'s own argument, which outlives the transaction.
 */
#include "platform/pam/PamPasswordCheck.h"

#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace corvane {
namespace {

// Answers the modules' hidden prompts with the password; anything else asked is refused.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    auto* password = static_cast<const std::string_view*>(data);
    // Zeroed memory leaves resp null for messages that need no answer, and the cleanup below
    // relies on that.
    auto* replies = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (!replies) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        switch (messages[i]->msg_style) {
            case PAM_PROMPT_ECHO_OFF: {
                // PAM releases replies with free() and expects a terminated string, which a
                // string_view does not promise.
                char* copy = static_cast<char*>(std::malloc(password->size() + 1));
                // Leaves only the switch and so reaches the cleanup; an answered message continues
                // the loop instead.
                if (!copy) break;
                std::memcpy(copy, password->data(), password->size());
                copy[password->size()] = '\0';
                replies[i].resp = copy;  // PAM frees it
                continue;
            }
            case PAM_ERROR_MSG:
            case PAM_TEXT_INFO:
                continue;
            default:
                break;
        }
        // If message 0 was a hidden prompt and message 1 asks for visible input, the copy made for
        // 0 is wiped and freed here.
        for (int j = 0; j < i; ++j) {
            if (replies[j].resp) {
                explicit_bzero(replies[j].resp, std::strlen(replies[j].resp));
                std::free(replies[j].resp);
            }
        }
        std::free(replies);
        return PAM_CONV_ERR;
    }
    *responses = replies;
    return PAM_SUCCESS;
}

}  // namespace

PamPasswordCheck::PamPasswordCheck(std::string service) : service_(std::move(service)) {}

std::string PamPasswordCheck::defaultService(const std::vector<std::string>& dirs) {
    for (const auto& dir : dirs) {
        struct stat st{};
        if (stat((dir + "/corvane").c_str(), &st) == 0 && S_ISREG(st.st_mode)) return "corvane";
    }
    return "login";
}

std::string PamPasswordCheck::sessionUser() {
    // An account without an entry gives an empty name, which check() refuses.
    const passwd* pw = getpwuid(getuid());
    return pw && pw->pw_name ? pw->pw_name : std::string();
}

bool PamPasswordCheck::check(const std::string& user, std::string_view password) const {
    if (user.empty()) return false;
    pam_conv conversation{converse, &password};
    pam_handle_t* handle = nullptr;
    int status = pam_start(service_.c_str(), user.c_str(), &conversation, &handle);
    if (status != PAM_SUCCESS) return false;
    status = pam_authenticate(handle, PAM_SILENT);
    if (status == PAM_SUCCESS) {
        // A module may have switched accounts; only the session's own user counts.
        const void* item = nullptr;
        // The item stays PAM's property and must not be freed here.
        if (pam_get_item(handle, PAM_USER, &item) != PAM_SUCCESS || !item ||
            user != static_cast<const char*>(item)) {
            status = PAM_AUTH_ERR;
        }
    }
    if (status == PAM_SUCCESS) {
        // An expired password still proves who is at the screen.
        status = pam_acct_mgmt(handle, PAM_SILENT);
        // Other account failures, such as an expired account, still refuse the user.
        if (status == PAM_NEW_AUTHTOK_REQD) status = PAM_SUCCESS;
    }
    // Runs after a refusal as well, since a started handle must be ended; modules get the final
    // status for their cleanup.
    pam_end(handle, status);
    return status == PAM_SUCCESS;
}

}  // namespace corvane
