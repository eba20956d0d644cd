#include "market/clock.h"

#include <chrono>
#include <ctime>

namespace quillbrook {

double SystemClock::now_seconds() const {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

Day SystemClock::today() const {
    // localtime_r follows TZ and the system's zone, as the user sees the date.
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    return std::chrono::sys_days{std::chrono::year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday};
}

}  // namespace quillbrook
