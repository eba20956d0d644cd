#pragma once
// "Now" and "today", behind an interface so tests can fix them.

#include <memory>

#include "storage/records.h"

namespace quillbrook {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since the Unix epoch, with their fraction.
    virtual double now_seconds() const = 0;
    // The machine's local calendar day at this moment.
    virtual Day today() const = 0;
};

class SystemClock final : public Clock {
public:
    double now_seconds() const override;
    Day today() const override;
};

// A clock standing still at the given time and local day (tests).
class FixedClock final : public Clock {
public:
    FixedClock(double now_seconds, Day today) : now_(now_seconds), today_(today) {}
    double now_seconds() const override { return now_; }
    Day today() const override { return today_; }

private:
    double now_;
    Day today_;
};

}  // namespace quillbrook
