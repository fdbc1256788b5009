#pragma once

#include <algorithm>
#include <cmath>

namespace corvane {

// Slows down guessing, as system lockers do: after three wrong passwords each further try waits
// twice as long as the one before (1 s, 2 s, 4 s …, at most 30 s) until the right one is given.
// Counts across prompts, so closing one and opening the next does not start over.
class PasswordThrottle {
public:
    static constexpr int kFreeTries = 3;
    static constexpr double kLongestWait = 30;

    // The wait before the next try after `wrongAnswers` wrong answers in a row.
    static double waitAfter(int wrongAnswers) {
        if (wrongAnswers < kFreeTries) return 0;
        return std::min(kLongestWait, std::ldexp(1.0, std::min(wrongAnswers - kFreeTries, 16)));
    }

    // `now` is a monotonic time in seconds.
    void wrongAnswer(double now) {
        ++wrongAnswers_;
        notBefore_ = now + waitAfter(wrongAnswers_);
    }
    void rightAnswer() {
        wrongAnswers_ = 0;
        notBefore_ = 0;
    }
    // Seconds left before the next try may be checked; 0 when it may be now.
    double remaining(double now) const { return std::max(0.0, notBefore_ - now); }
    int wrongAnswers() const { return wrongAnswers_; }

private:
    int wrongAnswers_ = 0;
    double notBefore_ = 0;
};

}  // namespace corvane
