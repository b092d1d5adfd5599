#pragma once
// The open-file limit of the test process, changed for one test only: the limit found is put back
// when the guard goes, so that the tests after it run with the descriptors they would be given.

#include <algorithm>

#include <sys/resource.h>

namespace korvane::test {

class ScopedOpenFileLimit {
public:
    ScopedOpenFileLimit() { ok_ = getrlimit(RLIMIT_NOFILE, &saved_) == 0; }
    ~ScopedOpenFileLimit() {
        if (ok_) setrlimit(RLIMIT_NOFILE, &saved_);
    }
    ScopedOpenFileLimit(const ScopedOpenFileLimit&) = delete;
    ScopedOpenFileLimit& operator=(const ScopedOpenFileLimit&) = delete;

    // Raises the soft limit to `want`, or to the hard limit when that is lower; the soft limit in force.
    rlim_t raise_to(rlim_t want) const {
        rlimit lim{};
        if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
        if (lim.rlim_cur < want) {
            lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, want);
            setrlimit(RLIMIT_NOFILE, &lim);
            getrlimit(RLIMIT_NOFILE, &lim);
        }
        return lim.rlim_cur;
    }

private:
    rlimit saved_{};
    bool ok_ = false;
};

}  // namespace korvane::test
