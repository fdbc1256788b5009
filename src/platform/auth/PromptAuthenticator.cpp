/*
 * Queues owner checks and shows them as one prompt at a time. authenticate() adds a request and
 * showNext() opens it unless a prompt is already up; the prompt's finished signal then runs the
 * request's completion and calls showNext() again, until the queue is empty. Hot keys stay
 * suspended from the first prompt to the last, and the prompts share one PAM check, throttle and
 * scheduler.
 */
#include "platform/auth/PromptAuthenticator.h"

#include <vector>

#include "platform/QtScheduler.h"
#include "platform/auth/OwnerPrompt.h"
#include "platform/auth/PasswordThrottle.h"
#include "platform/fprint/FprintVerifier.h"
#include "platform/pam/PamPasswordCheck.h"

namespace corvane {

PromptAuthenticator::PromptAuthenticator(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
    if (options_.user.empty()) options_.user = PamPasswordCheck::sessionUser();
    pam_ = std::make_shared<const PamPasswordCheck>(
        options_.pamService.empty() ? PamPasswordCheck::defaultService() : options_.pamService);
    if (!options_.scheduler) {
        ownScheduler_ = std::make_unique<QtScheduler>();
        options_.scheduler = ownScheduler_.get();
    }
    throttle_ = std::make_shared<PasswordThrottle>();
}

PromptAuthenticator::~PromptAuthenticator() {
    delete current_;
    if (suspended_ && options_.suspendHotKeys) options_.suspendHotKeys(false);
}

void PromptAuthenticator::authenticate(const std::string& reason, Completion completion) {
    queue_.push_back({reason, std::move(completion)});
    showNext();
}

void PromptAuthenticator::withdraw(const std::string& reason) {
    // Completions are moved out and run after the loop, because one may call authenticate() or
    // withdraw() and change queue_ under the iterator.
    std::vector<Completion> dropped;
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->reason == reason) {
            dropped.push_back(std::move(it->completion));
            it = queue_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& completion : dropped) {
        if (completion) completion(false);
    }
    // Cancelling the prompt on screen answers it and brings up the next request.
    if (current_ && currentReason_ == reason) current_->cancel();
}

void PromptAuthenticator::showNext() {
    if (current_) return;
    if (queue_.empty()) {
        if (suspended_ && options_.suspendHotKeys) options_.suspendHotKeys(false);
        suspended_ = false;
        emit promptChanged(nullptr);
        return;
    }
    Request request = std::move(queue_.front());
    queue_.pop_front();
    // suspended_ stays true between prompts, so two requests in a row give one suspend and one
    // resume.
    if (!suspended_ && options_.suspendHotKeys) options_.suspendHotKeys(true);
    suspended_ = true;

    FprintVerifier* fingerprint = nullptr;
    if (options_.fingerprintBus && options_.fingerprintBus->isConnected()) {
        fingerprint = new FprintVerifier(*options_.fingerprintBus, QString::fromStdString(options_.user));
    }
    auto* prompt = new OwnerPrompt(QString::fromStdString(request.reason), pam_, options_.user, fingerprint);
    prompt->setThrottle(throttle_, *options_.scheduler);
    current_ = prompt;
    currentReason_ = request.reason;
    connect(prompt, &OwnerPrompt::closing, this, [this, prompt] { emit promptClosing(prompt); });
    connect(prompt, &OwnerPrompt::finished, this, [this, prompt, completion = std::move(request.completion)](bool ok) {
        // Cleared before showNext(), which returns at once while current_ is set.
        current_ = nullptr;
        // The prompt is still emitting this signal, so its deletion waits for the event loop.
        prompt->deleteLater();
        // May itself call authenticate() and so open the next prompt; the showNext() below then
        // finds current_ set and returns.
        if (completion) completion(ok);
        showNext();
    });
    prompt->open();
    emit promptChanged(prompt);
}

}  // namespace corvane
