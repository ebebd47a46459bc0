/*
 * Decides whether a text is, in full, one of four date forms. parseDate tries the forms in turn,
 * and matches reads each from the start with its own Cursor, passing it through date, clock and
 * zone as the form requires. The helpers only move forward and do not rewind on failure, so a
 * failed attempt ends that form.
 */
#include <string_view>

#include "trust/release.h"

namespace varnok {

namespace {

class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}

    bool done() const { return i_ == s_.size(); }
    bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
    bool lit(char c) {
        if (!peek(c)) return false;
        ++i_;
        return true;
    }
    bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
    // Exactly n digits.
    bool fixed(int n, int* v) {
        *v = 0;
        for (int k = 0; k < n; ++k) {
            if (!digit()) return false;
            *v = *v * 10 + (s_[i_++] - '0');
        }
        return true;
    }
    // One or two digits.
    bool loose(int* v) {
        // A second digit is taken only if it is there: "7:05:09" gives 7 and stops at the colon,
        // "17:05:09" gives 17.
        if (!fixed(1, v)) return false;
        if (digit()) *v = *v * 10 + (s_[i_++] - '0');
        return true;
    }

private:
    std::string_view s_;
    size_t i_ = 0;
};

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int month, int year) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : days[month - 1];
}

// YYYY-MM-DD naming a real calendar day.
bool date(Cursor& c) {
    int y, m, d;
    if (!c.fixed(4, &y) || !c.lit('-') || !c.fixed(2, &m) || !c.lit('-') || !c.fixed(2, &d)) return false;
    // The month range is tested first because daysIn indexes its table with month - 1. February 29
    // passes for 2000 but not for 1900.
    return m >= 1 && m <= 12 && d >= 1 && d <= daysIn(m, y);
}

// H:MM:SS or HH:MM:SS with an optional fraction of a second.
bool clock(Cursor& c) {
    int h, m, s;
    if (!c.loose(&h) || !c.lit(':') || !c.fixed(2, &m) || !c.lit(':') || !c.fixed(2, &s)) return false;
    // Second 60 is refused, so a leap second does not count as a valid time.
    if (h > 23 || m > 59 || s > 59) return false;
    if (c.lit('.')) {
        if (!c.digit()) return false;
        int ignored;
        while (c.digit()) c.fixed(1, &ignored);
    }
    return true;
}

// Z or +HH:MM / -HH:MM. Offsets of 24 hours or 60 minutes occur in the wild and are taken.
bool zone(Cursor& c) {
    if (c.lit('Z')) return true;
    if (!c.lit('+') && !c.lit('-')) return false;
    int h, m;
    if (!c.fixed(2, &h) || !c.lit(':') || !c.fixed(2, &m)) return false;
    // Each limit is tested separately, so +24:60 passes as well.
    return h <= 24 && m <= 60;
}

enum class Form { rfc3339, noZone, blankSeparated, dateOnly };

bool matches(std::string_view text, Form form) {
    Cursor c(text);
    if (!date(c)) return false;
    switch (form) {
        case Form::rfc3339:
            if (!c.lit('T') || !clock(c) || !zone(c)) return false;
            break;
        case Form::noZone:
            if (!c.lit('T') || !clock(c)) return false;
            break;
        case Form::blankSeparated:
            if (!c.lit(' ') || !clock(c) || !zone(c)) return false;
            break;
        case Form::dateOnly: break;
    }
    // Without this, dateOnly would accept any text that merely begins with a date.
    return c.done();
}

}  // namespace

bool parseDate(std::string_view text) {
    for (Form f : {Form::rfc3339, Form::noZone, Form::blankSeparated, Form::dateOnly}) {
        if (matches(text, f)) return true;
    }
    return false;
}

}  // namespace varnok
