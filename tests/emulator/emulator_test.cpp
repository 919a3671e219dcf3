// The emulated KOLMEX driven over its pseudo-terminal the way MOLTA drives it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "image.h"
#include "kolmex_emulator.h"
#include "line.h"

namespace {

using kolmex::Emulator;
using kolmex::Mode;
using kolmex::Options;
using kolmex_test::kWait;
using kolmex_test::Line;
using kolmex_test::PortHungUp;
using namespace std::chrono_literals;

// Every speed MOLTA hunts at.
constexpr auto kSpeeds = [] {
  std::array<int, molta::kBauds.size()> bits{};
  for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = molta::BitsOf(molta::kBauds[i]);
  return bits;
}();
constexpr int kLoaderSpeed = 2400;
constexpr std::string_view kOk = "\r\nOK\r\n";

// A small image: a short record, a long one whose check has a high half
// (14 + 14 * 15 = 224 = "Y" "K"), and the end record.
const std::string kRecord1 = "MLNKQ";  // L = 2, data 1 3, check 6
const std::string kRecord2 = "Y" + std::string(14, 'Z') + "YK";
const std::string kEnd = "KKK";
const std::string kFixture = kRecord1 + kRecord2 + kEnd;  // 25 letters

class EmulatorTest : public ::testing::Test {
 protected:
  void Start(Options o) {
    emu_ = std::make_unique<Emulator>(std::move(o));
    line_ = std::make_unique<Line>(emu_->SlavePath());
  }
  Emulator& emu() { return *emu_; }
  Line& line() { return *line_; }

  // As MOLTA does it: a stray CR first, then the command at `speed`.
  void Reset(int speed = 9600) {
    line().Send(emu(), "\rRESET\r", speed);
    ASSERT_TRUE(emu().WaitForMode(Mode::LoaderWaiting, kWait))
        << kolmex::ModeName(emu().CurrentMode());
  }
  // Wake-up characters and the preamble, at the loader's speed.
  void Handshake() {
    const std::size_t before = emu().Sent().size();
    line().Send(emu(), std::string(28, '|'), kLoaderSpeed);
    ASSERT_EQ(emu().Sent().substr(before), "#");
    ASSERT_EQ(emu().CurrentMode(), Mode::LoaderReceiving);
  }
  // What the device answered since `mark` characters of answers.
  std::string SentSince(std::size_t mark) { return emu().Sent().substr(mark); }

  std::unique_ptr<Emulator> emu_;
  std::unique_ptr<Line> line_;
};

TEST(Crc32, MatchesZlib) {
  EXPECT_EQ(Emulator::Crc32(""), 0u);
  EXPECT_EQ(Emulator::Crc32("a"), 0xE8B7BE43u);
  EXPECT_EQ(Emulator::Crc32("123456789"), 0xCBF43926u);
}

// --- Application mode -------------------------------------------------------

class ApplicationSpeed : public EmulatorTest, public ::testing::WithParamInterface<int> {};

TEST_P(ApplicationSpeed, HearsTheResetOnlyAtItsOwnSpeed) {
  const int app = GetParam();
  Start({.appSpeed = app, .bootDelayMs = 60000});
  for (int wrong : kSpeeds) {
    if (wrong == app) continue;
    SCOPED_TRACE(wrong);
    line().Send(emu(), "RESET\r", wrong);
    EXPECT_EQ(emu().Resets(), 0);
    EXPECT_EQ(emu().CurrentMode(), Mode::Application);
    const auto rx = emu().Received();
    ASSERT_GE(rx.size(), 6u);
    for (auto it = rx.end() - 6; it != rx.end(); ++it) {
      EXPECT_EQ(it->speed, wrong);
      EXPECT_FALSE(it->recognised);
    }
  }
  line().Send(emu(), "RESET\r", app);
  EXPECT_EQ(emu().Resets(), 1);
  EXPECT_EQ(emu().CurrentMode(), Mode::Rebooting);
  const auto rx = emu().Received();
  ASSERT_GE(rx.size(), 6u);
  for (auto it = rx.end() - 6; it != rx.end(); ++it) {
    EXPECT_EQ(it->speed, app);
    EXPECT_TRUE(it->recognised);
  }
  EXPECT_EQ(emu().Sent(), "");
}

INSTANTIATE_TEST_SUITE_P(FourSpeeds, ApplicationSpeed, ::testing::ValuesIn(kSpeeds));

struct ResetCase {
  const char* name;
  std::string text;
  bool silent;
  bool recognised;
};

void PrintTo(const ResetCase& c, std::ostream* os) {
  *os << c.name;
}

class ResetCommand : public EmulatorTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetCommand, IsRecognisedOnlyWhole) {
  const ResetCase& c = GetParam();
  Start({.bootDelayMs = 60000, .silent = c.silent});
  line().Send(emu(), c.text, 9600);
  EXPECT_EQ(emu().Resets(), c.recognised ? 1 : 0);
  EXPECT_EQ(emu().CurrentMode(), c.recognised ? Mode::Rebooting : Mode::Application);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ResetCommand,
    ::testing::Values(ResetCase{"plain", "RESET\r", false, true},
                      ResetCase{"stray_cr_first", "\rRESET\r", false, true},
                      ResetCase{"after_a_false_start", "RERESET\r", false, true},
                      ResetCase{"after_garbage", "xyzRESETRESET\r", false, true},
                      ResetCase{"no_cr", "RESET", false, false},
                      ResetCase{"line_feed", "RESET\n", false, false},
                      ResetCase{"broken_by_cr", "RES\rET\r", false, false},
                      ResetCase{"lower_case", "reset\r", false, false},
                      ResetCase{"silent_device", "\rRESET\r", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EmulatorTest, EchoesInApplicationModeOnly) {
  Start({.appSpeed = 2400, .bootDelayMs = 0, .echo = true});
  line().Send(emu(), "ab|", 2400);
  line().Send(emu(), "x", 9600);  // heard as noise, echoed as such
  line().Send(emu(), "RESET\r", 2400);
  ASSERT_TRUE(emu().WaitForMode(Mode::LoaderWaiting, kWait));
  line().Send(emu(), "|", 2400);
  const std::string want = "ab|\xFFRESET\r#";
  EXPECT_EQ(emu().Sent(), want);
  EXPECT_EQ(line().Await(want.size()), want);
}

TEST_F(EmulatorTest, SurvivesThePortBeingClosedAndReopened) {
  Start({.bootDelayMs = 0});
  for (int i = 0; i < 3; ++i) {
    line_.reset();
    // Time for the device thread to see the port closed, as it would between
    // two runs of MOLTA; the line must not drop meanwhile.
    std::this_thread::sleep_for(100ms);
    line_ = std::make_unique<Line>(emu().SlavePath());
  }
  Reset();
  Handshake();
  EXPECT_EQ(line().Await(1), "#");
}

// MOLTA takes its port for exclusive use; a real port forgets that when it
// is closed, and a user without root could not open it again otherwise.
TEST_F(EmulatorTest, ForgetsExclusiveUseWhenThePortCloses) {
  Start({});
  if (!emu().ForgetsExclusiveUse())
    GTEST_SKIP() << "no inotify instance left for the emulator (fs.inotify.max_user_instances)";
  ASSERT_EQ(::ioctl(line().fd(), TIOCEXCL), 0);
  int exclusive = 0;
  ASSERT_EQ(::ioctl(line().fd(), TIOCGEXCL, &exclusive), 0);
  ASSERT_EQ(exclusive, 1);
  line_.reset();
  const auto end = std::chrono::steady_clock::now() + kWait;
  do {
    Line again(emu().SlavePath());  // root may open it regardless: ask the flag
    ASSERT_EQ(::ioctl(again.fd(), TIOCGEXCL, &exclusive), 0);
  } while (exclusive != 0 && std::chrono::steady_clock::now() < end);
  EXPECT_EQ(exclusive, 0);
}

// --- Reboot and loader -------------------------------------------------------

TEST_F(EmulatorTest, LosesWhatArrivesWhileRebooting) {
  Start({.bootDelayMs = 60000});
  line().Send(emu(), "RESET\r", 9600);
  line().Send(emu(), "||||", kLoaderSpeed);
  line().Send(emu(), "RESET\r", 9600);
  EXPECT_EQ(emu().CurrentMode(), Mode::Rebooting);
  EXPECT_EQ(emu().Resets(), 1);
  EXPECT_EQ(emu().Sent(), "");
  const auto rx = emu().Received();
  for (auto it = rx.end() - 10; it != rx.end(); ++it) EXPECT_FALSE(it->recognised);
}

TEST_F(EmulatorTest, LoaderAnswersTheFirstBarAtItsSpeedAfterTheBootDelay) {
  constexpr auto kBoot = 200ms;
  Start({.bootDelayMs = static_cast<int>(kBoot.count())});
  Reset();
  const auto resetAt = emu().Received().back().t;
  line().Send(emu(), "|", 9600);                    // wrong speed
  line().Send(emu(), "RESET\rMKKK", kLoaderSpeed);  // not a "|"
  EXPECT_EQ(emu().Sent(), "");
  EXPECT_EQ(emu().CurrentMode(), Mode::LoaderWaiting);
  line().Send(emu(), "|||", kLoaderSpeed);
  EXPECT_EQ(emu().Sent(), "#");
  EXPECT_EQ(emu().CurrentMode(), Mode::LoaderReceiving);
  EXPECT_EQ(line().Await(1), "#");
  const auto rx = emu().Received();
  EXPECT_GE(rx[rx.size() - 3].t - resetAt, kBoot);
}

TEST_F(EmulatorTest, WholeImageEarnsEveryAckThenOk) {
  const std::string_view image = molta::FirmwareImage();
  Start({.bootDelayMs = 10});
  Reset();
  Handshake();
  line().Send(emu(), "M" + std::string(image), kLoaderSpeed);
  const std::string want = std::string(molta::ExpectedAcks, '#') + std::string(kOk);
  EXPECT_EQ(line().Await(want.size()), want);
  EXPECT_EQ(emu().Sent(), want);
  ASSERT_TRUE(emu().WaitForImages(1, kWait));
  EXPECT_EQ(emu().CompletedImages(), 1);
  ASSERT_TRUE(emu().LastImage());
  EXPECT_EQ(emu().LastImage()->length, image.size());
  EXPECT_EQ(emu().LastImage()->crc32, Emulator::Crc32(image));
  EXPECT_EQ(emu().CurrentMode(), Mode::Application);
  Reset();  // the new firmware listens for the reset again
  EXPECT_EQ(emu().Resets(), 2);
}

struct BadRecord {
  const char* name;
  std::string atLoaderSpeed;  // "M" and what follows it
  std::string at9600;         // then this, at the wrong speed
  std::string answer;
};

void PrintTo(const BadRecord& c, std::ostream* os) {
  *os << c.name;
}

class LoaderRejects : public EmulatorTest, public ::testing::WithParamInterface<BadRecord> {};

TEST_P(LoaderRejects, WithABangAndWaitsAgain) {
  const BadRecord& c = GetParam();
  Start({.bootDelayMs = 0});
  Reset();
  Handshake();
  const std::size_t mark = emu().Sent().size();
  line().Send(emu(), c.atLoaderSpeed, kLoaderSpeed);
  if (!c.at9600.empty()) line().Send(emu(), c.at9600, 9600);
  // The rest of the stream is ignored: the loader waits for a "|" again.
  line().Send(emu(), kFixture, kLoaderSpeed);
  EXPECT_EQ(SentSince(mark), c.answer);
  EXPECT_EQ(emu().CurrentMode(), Mode::LoaderWaiting);
  EXPECT_EQ(emu().CompletedImages(), 0);
  // and a new upload then succeeds.
  Handshake();
  line().Send(emu(), "M" + kFixture, kLoaderSpeed);
  EXPECT_EQ(SentSince(mark), c.answer + "####" + std::string(kOk));
  EXPECT_EQ(emu().CompletedImages(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Records, LoaderRejects,
    ::testing::Values(BadRecord{"wrong_check", "MMLNKR", "", "!"},
                      BadRecord{"check_halves_swapped",
                                "M" + kRecord1 + "Y" + std::string(14, 'Z') + "KY", "", "#!"},
                      BadRecord{"letter_below_K", "MMLJ", "", "!"},
                      BadRecord{"lower_case_letter", "MMLn", "", "!"},
                      BadRecord{"bar_inside_a_record", "MML|", "", "!"},
                      BadRecord{"end_record_with_a_check", "M" + kRecord1 + "KKL", "", "#!"},
                      BadRecord{"letters_at_the_wrong_speed", "MML", "NKQ", "!"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Faults of the first attempt ----------------------------------------------

struct FaultCase {
  const char* name;
  Options options;
  std::string answer;  // to "M" and the fixture, after the handshake
  Mode after;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class Fault : public EmulatorTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Fault, SpoilsTheFirstAttemptOnly) {
  const FaultCase& c = GetParam();
  Options o = c.options;
  o.bootDelayMs = 0;
  Start(o);
  Reset();
  Handshake();
  std::size_t mark = emu().Sent().size();
  line().Send(emu(), "M" + kFixture, kLoaderSpeed);
  EXPECT_EQ(SentSince(mark), c.answer);
  EXPECT_EQ(emu().CurrentMode(), c.after);
  // A completed upload stored the image intact, whatever it answered.
  EXPECT_EQ(emu().CompletedImages(), c.after == Mode::Application ? 1 : 0);
  if (c.after == Mode::Application) {
    EXPECT_EQ(emu().LastImage()->crc32, Emulator::Crc32(kFixture));
    Reset();
  }
  Handshake();
  mark = emu().Sent().size();
  line().Send(emu(), "M" + kFixture, kLoaderSpeed);
  EXPECT_EQ(SentSince(mark), "###" + std::string(kOk));
  EXPECT_EQ(emu().LastImage()->crc32, Emulator::Crc32(kFixture));
  EXPECT_EQ(emu().CurrentMode(), Mode::Application);
  // Everything answered reached the port.
  const std::string all = emu().Sent();
  EXPECT_EQ(line().Await(all.size()), all);
}

const std::string kOkText(kOk);
const std::string kNul(1, '\0');

INSTANTIATE_TEST_SUITE_P(
    Table, Fault,
    ::testing::Values(
        FaultCase{"none", {}, "###" + kOkText, Mode::Application},
        FaultCase{"corrupt_data_letter", {.corruptLetter = 3}, "!", Mode::LoaderWaiting},
        FaultCase{"corrupt_check_letter", {.corruptLetter = 5}, "!", Mode::LoaderWaiting},
        FaultCase{"corrupt_second_record", {.corruptLetter = 6}, "#!", Mode::LoaderWaiting},
        FaultCase{"corrupt_end_record", {.corruptLetter = 25}, "##!", Mode::LoaderWaiting},
        FaultCase{"drop_ack_2", {.dropAck = 2}, "##" + kOkText, Mode::Application},
        FaultCase{"extra_ack_2", {.extraAck = 2}, "####" + kOkText, Mode::Application},
        FaultCase{"mute_after_1", {.muteAfter = 1}, "#", Mode::Application},
        FaultCase{"mute_after_0", {.muteAfter = 0}, "", Mode::Application},
        FaultCase{"mute_after_the_end", {.muteAfter = 3}, "###" + kOkText, Mode::Application},
        // The noise byte comes after the answers to its letter, and the
        // loader reads the record on: the image is still stored intact.
        FaultCase{"noise_at_the_m", {.noiseAfter = 0}, kNul + "###" + kOkText, Mode::Application},
        FaultCase{
            "noise_after_5", {.noiseAfter = 5}, "#" + kNul + "##" + kOkText, Mode::Application},
        FaultCase{"noise_while_muted", {.muteAfter = 0, .noiseAfter = 2}, kNul, Mode::Application},
        FaultCase{"stall_after_3",
                  {.stallAfter = 3, .stallMs = 100},
                  "###" + kOkText,
                  Mode::Application}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Stall and pace ------------------------------------------------------------

// Run unpaced (the letters after the stall are read already, and held) and
// paced (they wait in the pseudo-terminal).
class Stall : public EmulatorTest, public ::testing::WithParamInterface<int> {};

TEST_P(Stall, ReadsNothingForTheStallTimeAfterLetterKOfTheFirstAttempt) {
  constexpr auto kStall = 400ms;
  Start({.bootDelayMs = 0,
         .stallAfter = 3,
         .stallMs = static_cast<int>(kStall.count()),
         .pace = GetParam()});
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    Reset();
    Handshake();
    const std::size_t mark = emu().Sent().size();
    const std::string text = "M" + kFixture;
    line().Send(emu(), text, kLoaderSpeed);
    EXPECT_EQ(SentSince(mark), "###" + std::string(kOk));
    EXPECT_EQ(emu().LastImage()->crc32, Emulator::Crc32(kFixture));
    const auto rx = emu().Received();
    ASSERT_GE(rx.size(), text.size());
    const auto m = rx.end() - static_cast<std::ptrdiff_t>(text.size());  // the "M"
    ASSERT_EQ(m->c, 'M');
    for (auto it = m + 1; it != rx.end(); ++it) {
      const auto gap = it->t - (it - 1)->t;
      if (attempt == 1 && it - m == 4)
        EXPECT_GE(gap, kStall) << "after letter 3";
      else
        EXPECT_LT(gap, kStall) << "before letter " << (it - m);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PacedOrNot, Stall, ::testing::Values(0, -1),
                         [](const auto& info) { return info.param ? "paced" : "unpaced"; });

struct PaceCase {
  const char* name;
  int pace;
  int written;  // bit/s in force on the slave
  int bps;      // the line speed the reading must keep to
};

void PrintTo(const PaceCase& c, std::ostream* os) {
  *os << c.name;
}

class Pace : public EmulatorTest, public ::testing::WithParamInterface<PaceCase> {};

TEST_P(Pace, ReadsEachCharacterNoSoonerThanTheLineDeliversIt) {
  const PaceCase& c = GetParam();
  Start({.pace = c.pace});
  line().SetSpeed(c.written);
  const std::size_t n = c.bps / 24;  // about 0.42 s of line time
  const std::chrono::duration<double> charTime(10.0 / c.bps);
  const std::string text(n, 'x');
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(::write(line().fd(), text.data(), n), static_cast<ssize_t>(n));
  ASSERT_TRUE(emu().WaitForReceived(n, kWait));
  const auto rx = emu().Received();
  ASSERT_EQ(rx.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_GE(rx[i].t - t0, static_cast<double>(i + 1) * charTime) << "character " << i + 1;
    ASSERT_EQ(rx[i].speed, c.written);
  }
  // Loosely: it keeps up with the line. Where the slave is slower than the
  // pace this is also well under the slave's own line time.
  EXPECT_LT(rx.back().t - t0, static_cast<double>(n) * charTime + 1s);
}

INSTANTIATE_TEST_SUITE_P(
    Speeds, Pace,
    ::testing::Values(PaceCase{"line_speed_2400", -1, 2400, 2400},
                      PaceCase{"line_speed_9600", -1, 9600, 9600},
                      PaceCase{"fixed_1200_on_a_faster_slave", 1200, 9600, 1200},
                      PaceCase{"fixed_9600_on_a_slower_slave", 9600, 1200, 9600}),
    [](const auto& info) { return std::string(info.param.name); });

// MOLTA holds a hunted speed 50 ms after its last write, less than a
// 1200 bit/s line takes to deliver "\rRESET\r" (58 ms): a character counts
// at the speed it was written at, not the one in force when its turn comes.
TEST_F(EmulatorTest, PacedLineHearsEachCharacterAtTheSpeedItWasWrittenAt) {
  Start({.appSpeed = 1200, .bootDelayMs = 60000, .pace = -1});
  line().SetSpeed(1200);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(::write(line().fd(), "\rRESET\r", 7), 7);
  std::this_thread::sleep_for(20ms);
  line().SetSpeed(9600);
  ASSERT_TRUE(emu().WaitForMode(Mode::Rebooting, kWait)) << kolmex::ModeName(emu().CurrentMode());
  const auto rx = emu().Received();
  ASSERT_EQ(rx.size(), 7u);
  EXPECT_GE(rx.back().t - t0, 7 * 10ms / 1.2) << "read after the speed changed";
  for (const auto& r : rx) {
    EXPECT_EQ(r.speed, 1200);
    EXPECT_TRUE(r.recognised);
  }
}

// As on a USB gadget's port: heard at the speed given (the slave's is
// another), read a FIFO's worth ahead of the line's clock, and each attempt
// told as the line carried it: first and last stop bits by the line's
// clock, and the time the line stood idle while the writer paused.
TEST_F(EmulatorTest, TellsEachAttemptAsTheLineCarriedIt) {
  std::mutex m;
  std::condition_variable told;
  std::vector<kolmex::Stream> streams;
  Start({.appSpeed = 2400,
         .bootDelayMs = 0,
         .pace = 2400,
         .readAhead = 16,
         .hearSpeed = 2400,
         .onStream = [&](const kolmex::Stream& s) {
           std::lock_guard lk(m);
           streams.push_back(s);
           told.notify_all();
         }});
  Reset(2400);
  Handshake();
  line().SetSpeed(9600);  // heard at 2400 all the same
  const std::string before = "M" + kRecord1 + kRecord2;
  const auto writerPause = 300ms;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(::write(line().fd(), before.data(), before.size()),
            static_cast<ssize_t>(before.size()));
  ASSERT_TRUE(emu().WaitForReceived(28 + 2 + before.size(), kWait));  // reset, preamble, these
  std::this_thread::sleep_until(t0 + writerPause);  // the writer pauses: the line idles
  ASSERT_EQ(::write(line().fd(), kEnd.data(), kEnd.size()), static_cast<ssize_t>(kEnd.size()));
  ASSERT_TRUE(emu().WaitForImages(1, kWait));
  EXPECT_EQ(emu().LastImage()->crc32, Emulator::Crc32(kFixture));

  std::unique_lock lk(m);
  ASSERT_TRUE(told.wait_for(lk, kWait, [&] { return !streams.empty(); }));
  ASSERT_EQ(streams.size(), 1u);
  const kolmex::Stream& s = streams[0];
  const auto charTime = std::chrono::nanoseconds(4'166'667);  // 10 bits at 2400 bit/s, rounded up
  EXPECT_EQ(s.attempt, 1);
  EXPECT_EQ(s.chars, 1 + kFixture.size());
  EXPECT_TRUE(s.complete);
  EXPECT_EQ(s.bitsPerSecond, 2400);
  EXPECT_GE(s.first - t0, charTime);
  // By the line's clock every character follows the one before it, but for
  // the writer's pause.
  EXPECT_EQ(s.last - s.first, static_cast<long>(kFixture.size()) * charTime + s.idle);
  // Its last character before the pause left the line at first + 22
  // characters' time; the next came after the pause.
  EXPECT_GE(s.idle, t0 + writerPause - (s.first + static_cast<long>(before.size() - 1) * charTime));
  EXPECT_EQ(s.longestIdle, s.idle);
  EXPECT_EQ(s.longestIdleBefore, before.size() + 1);
  // Never read more than a FIFO's worth ahead of that clock.
  const auto rx = emu().Received();
  const auto m0 = rx.end() - static_cast<std::ptrdiff_t>(1 + kFixture.size());
  for (std::size_t i = 0; i < before.size(); ++i)
    EXPECT_GE(m0[static_cast<std::ptrdiff_t>(i)].t,
              s.first + (static_cast<long>(i) - 16) * charTime)
        << "character " << i + 1;
}

TEST(EmulatorOptions, AreCheckedAtTheStart) {
  EXPECT_THROW(Emulator({.appSpeed = 3000}), std::invalid_argument);
  EXPECT_THROW(Emulator({.bootDelayMs = -1}), std::invalid_argument);
  EXPECT_THROW(Emulator({.stallMs = -1}), std::invalid_argument);
  EXPECT_THROW(Emulator({.pace = -2}), std::invalid_argument);
  EXPECT_THROW(Emulator({.readAhead = -1}), std::invalid_argument);
  EXPECT_THROW(Emulator({.tty = "/dev/null"}), std::invalid_argument);  // no hearing speed
  EXPECT_THROW(Emulator({.hearSpeed = 2400, .tty = "/nonexistent/tty"}), std::system_error);
  EXPECT_NO_THROW(Emulator({.pace = 300}));
}

// --- Hang-up -----------------------------------------------------------------

TEST_F(EmulatorTest, HangUpAfterLettersClosesTheLineThere) {
  Start({.bootDelayMs = 0, .hangupAfter = 3});
  Reset();
  Handshake();
  const std::size_t played = emu().ReceivedCount();
  const std::string text = "M" + kFixture;
  ASSERT_EQ(::write(line().fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_TRUE(emu().WaitForMode(Mode::HungUp, kWait));
  EXPECT_TRUE(PortHungUp(line().fd()));
  EXPECT_EQ(emu().ReceivedCount(), played + 4);  // the "M" and three letters
  EXPECT_EQ(emu().Sent(), "#");
  EXPECT_LT(::write(line().fd(), "K", 1), 0);
  struct stat st;
  EXPECT_NE(::stat(emu().SlavePath().c_str(), &st), 0) << "the port is gone";
}

TEST_F(EmulatorTest, HangUpOnRequestClosesTheLineAtOnce) {
  Start({});
  emu().HangUp();
  EXPECT_EQ(emu().CurrentMode(), Mode::HungUp);
  EXPECT_TRUE(PortHungUp(line().fd()));
  EXPECT_LT(::write(line().fd(), "K", 1), 0);
  emu().HangUp();  // again: nothing left to close
}

TEST_F(EmulatorTest, BabbleFloodsTheLineWithoutCountingAsAnswers) {
  Start({.bootDelayMs = 0});
  emu().Babble(100ms);
  EXPECT_GE(line().Await(1000).size(), 1000u);
  EXPECT_EQ(emu().Sent(), "");
  // The device still plays while and after it babbles.
  Reset();
  Handshake();
}

TEST_F(EmulatorTest, BabbleFaultStartsAtTheFirstHandshake) {
  Start({.bootDelayMs = 0, .babbleMs = 100});
  Reset();
  Handshake();
  EXPECT_GE(line().Await(1000).size(), 1000u);
  EXPECT_EQ(emu().Sent(), "#");
}

}  // namespace
