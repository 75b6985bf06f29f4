// The runtime services beside the variable store: the real-time clock and
// the high monotonic count.
#include <gtest/gtest.h>

#include <string>

#include "SimFixture.h"

namespace {

// Fields not given stay zero, the nanoseconds and daylight bits among them. Nothing is checked
// here, so a test can start from this and put in a bad value.
EFI_TIME Time(UINT16 year, UINT8 month, UINT8 day, UINT8 hour = 0, UINT8 minute = 0, UINT8 second = 0) {
  EFI_TIME t{};
  t.Year = year;
  t.Month = month;
  t.Day = day;
  t.Hour = hour;
  t.Minute = minute;
  t.Second = second;
  t.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  return t;
}

// Leaves out the time zone and the daylight bits, so tests that care about those compare them
// separately. Even with every field at its widest the text is 36 characters, which fits the
// buffer.
std::string Text(const EFI_TIME &t) {
  char text[48];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%09u", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                t.Second, t.Nanosecond);
  return text;
}

class ClockTest : public SimFixture {
 protected:
  std::string Now() {
    EFI_TIME t{};
    EXPECT_EQ(Rt()->GetTime(&t, nullptr), EFI_SUCCESS);
    return Text(t);
  }
};

TEST_F(ClockTest, StartsAtAFixedTimeAndStatesItsCapabilities) {
  EFI_TIME t{};
  EFI_TIME_CAPABILITIES caps{};
  ASSERT_EQ(Rt()->GetTime(&t, &caps), EFI_SUCCESS);
  // The start is fixed and not taken from the host's clock, so tests can compare exact times.
  EXPECT_EQ(Text(t), "2024-06-01 12:00:00.000000000");
  EXPECT_EQ(t.TimeZone, EFI_UNSPECIFIED_TIMEZONE);
  // The resolution is in counts per second, so the clock ticks once a second. The accuracy is in
  // millionths of a part per million, which makes 50,000,000 an error of 50 ppm.
  EXPECT_EQ(caps.Resolution, 1u);
  EXPECT_EQ(caps.Accuracy, 50'000'000u);
  EXPECT_EQ(caps.SetsToZero, TRUE);
  // The time is required. The capabilities are optional, and most callers here pass null for them.
  EXPECT_EQ(Rt()->GetTime(nullptr, &caps), EFI_INVALID_PARAMETER);
}

TEST_F(ClockTest, AdvancesWithTheFirmwareClockAcrossCalendarBoundaries) {
  // The advance is in units of 100 ns, so 10,000,000 is one second and 3661 of those are 1 h 1 min
  // 1 s. The February rows step from the 28th to the 29th in 2024, a leap year, and straight to 1
  // March in 2023.
  struct Case {
    EFI_TIME start;
    UINT64 hundredNs;
    const char *expected;
  } cases[] = {
      {Time(2024, 6, 1, 12), 9'999'999, "2024-06-01 12:00:00.000000000"},  // below the 1 s resolution
      {Time(2024, 6, 1, 12), 10'000'000, "2024-06-01 12:00:01.000000000"},
      {Time(2024, 6, 1, 12), 3661ull * 10'000'000, "2024-06-01 13:01:01.000000000"},
      {Time(2024, 12, 31, 23, 59, 59), 10'000'000, "2025-01-01 00:00:00.000000000"},
      {Time(2024, 2, 28, 23, 59, 59), 10'000'000, "2024-02-29 00:00:00.000000000"},
      {Time(2023, 2, 28, 23, 59, 59), 10'000'000, "2023-03-01 00:00:00.000000000"},
      {Time(1900, 1, 1), 86400ull * 10'000'000, "1900-01-02 00:00:00.000000000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    // Sets the clock to the start of the case, so that time advanced for earlier rows does not
    // count towards this one.
    Fw().Runtime().SetClock(c.start);
    Fw().Events().Advance(c.hundredNs);
    EXPECT_EQ(Now(), c.expected);
  }
}

TEST_F(ClockTest, SetTimeValidatesEveryField) {
  // Each call changes a fresh copy of a valid leap day in its last second. A row therefore fails
  // only for the field it touches, or for what that field does to the date: changing the year
  // alone to 2023 makes the 29th invalid.
  auto with = [](auto change) {
    EFI_TIME t = Time(2024, 2, 29, 23, 59, 59);
    change(t);
    return t;
  };
  // The rows sit on both sides of each limit. Zones run from -1440 to 1440 minutes inclusive, and
  // the two daylight bits together are 3, so 4 is the first undefined one. 1900 is no leap year,
  // being divisible by 100 but not by 400, while 2000 is one.
  struct Case {
    const char *what;
    EFI_TIME time;
    EFI_STATUS expected;
  } cases[] = {
      {"leap day", with([](EFI_TIME &) {}), EFI_SUCCESS},
      {"zone -1440", with([](EFI_TIME &t) { t.TimeZone = -1440; }), EFI_SUCCESS},
      {"zone 1440", with([](EFI_TIME &t) { t.TimeZone = 1440; }), EFI_SUCCESS},
      {"daylight bits", with([](EFI_TIME &t) { t.Daylight = EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT; }),
       EFI_SUCCESS},
      {"year 9999", with([](EFI_TIME &t) { t.Year = 9999, t.Month = 12, t.Day = 31; }), EFI_SUCCESS},
      {"year 1899", with([](EFI_TIME &t) { t.Year = 1899; }), EFI_INVALID_PARAMETER},
      {"year 10000", with([](EFI_TIME &t) { t.Year = 10000; }), EFI_INVALID_PARAMETER},
      {"month 0", with([](EFI_TIME &t) { t.Month = 0; }), EFI_INVALID_PARAMETER},
      {"month 13", with([](EFI_TIME &t) { t.Month = 13; }), EFI_INVALID_PARAMETER},
      {"day 0", with([](EFI_TIME &t) { t.Day = 0; }), EFI_INVALID_PARAMETER},
      {"29 February 2023", with([](EFI_TIME &t) { t.Year = 2023; }), EFI_INVALID_PARAMETER},
      {"29 February 1900", with([](EFI_TIME &t) { t.Year = 1900; }), EFI_INVALID_PARAMETER},
      {"29 February 2000", with([](EFI_TIME &t) { t.Year = 2000; }), EFI_SUCCESS},
      {"31 April", with([](EFI_TIME &t) { t.Month = 4, t.Day = 31; }), EFI_INVALID_PARAMETER},
      {"hour 24", with([](EFI_TIME &t) { t.Hour = 24; }), EFI_INVALID_PARAMETER},
      {"minute 60", with([](EFI_TIME &t) { t.Minute = 60; }), EFI_INVALID_PARAMETER},
      {"second 60", with([](EFI_TIME &t) { t.Second = 60; }), EFI_INVALID_PARAMETER},
      {"nanosecond 1e9", with([](EFI_TIME &t) { t.Nanosecond = 1'000'000'000; }), EFI_INVALID_PARAMETER},
      {"zone 1441", with([](EFI_TIME &t) { t.TimeZone = 1441; }), EFI_INVALID_PARAMETER},
      {"zone -1441", with([](EFI_TIME &t) { t.TimeZone = -1441; }), EFI_INVALID_PARAMETER},
      {"daylight bit 2", with([](EFI_TIME &t) { t.Daylight = 4; }), EFI_INVALID_PARAMETER},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    // No row uses the year 2030, so reading it back means that SetTime left the clock alone.
    Fw().Runtime().SetClock(Time(2030, 1, 1));
    EXPECT_EQ(Rt()->SetTime(&c.time), c.expected);
    EFI_TIME read{};
    ASSERT_EQ(Rt()->GetTime(&read, nullptr), EFI_SUCCESS);
    // One comparison covers both outcomes: the year must match after a success and must differ
    // after a refusal.
    EXPECT_EQ(read.Year == c.time.Year, c.expected == EFI_SUCCESS) << "only a valid time is taken";
  }
  EXPECT_EQ(Rt()->SetTime(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ClockTest, ASetTimeKeepsItsZoneAndDropsWhatIsBelowASecond) {
  EFI_TIME t = Time(2031, 7, 4, 8, 30, 15);
  // Half a second is dropped and not rounded up: the time read back ends in 15 and not 16.
  t.Nanosecond = 500'000'000;
  t.TimeZone = -300;
  t.Daylight = EFI_TIME_IN_DAYLIGHT;
  ASSERT_EQ(Rt()->SetTime(&t), EFI_SUCCESS);
  EFI_TIME read{};
  ASSERT_EQ(Rt()->GetTime(&read, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Text(read), "2031-07-04 08:30:15.000000000");
  // The zone is stored beside the time and does not shift it: the hour is still 8.
  EXPECT_EQ(read.TimeZone, -300);
  EXPECT_EQ(read.Daylight, EFI_TIME_IN_DAYLIGHT);
}

TEST_F(ClockTest, WorksAfterExitBootServices) {
  // Called before the first use of the clock, so both setting and reading happen after the exit.
  Fw().MarkBootServicesExited();
  EFI_TIME t = Time(2026, 1, 2, 3, 4, 5);
  EXPECT_EQ(Rt()->SetTime(&t), EFI_SUCCESS);
  EXPECT_EQ(Now(), "2026-01-02 03:04:05.000000000");
  EXPECT_EQ(Fw().ViolationCount(), 0u);
}

TEST_F(ClockTest, HighMonotonicCountIncreasesByOne) {
  UINT32 first = 0, second = 0;
  ASSERT_EQ(Rt()->GetNextHighMonotonicCount(&first), EFI_SUCCESS);
  ASSERT_EQ(Rt()->GetNextHighMonotonicCount(&second), EFI_SUCCESS);
  // Within one boot the count goes up by exactly one a call, with no gaps.
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(Rt()->GetNextHighMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
