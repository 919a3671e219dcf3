// The machine's memory of COM numbers: its file read with suspicion, written
// whole, and shared by many programs at once.
#include "adapter_memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "comports.h"
#include "fake_root.h"
#include "scoped_env.h"

namespace molta {
namespace {

using test::FakeRoot;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr const char* kGood =
    "COM5\tusb-0403:6001-A10K2LQ9-if00-port0\tFT232R USB UART A10K2LQ9\t2026-12-13T09:30:00Z";

TEST(ComPortsMemory, EachLineThatCannotBeReadIsRefused) {
  const std::string bad[] = {
      "COM9\tusb-x\tFT232R\t2026-12-13T09:30:00Z",  // no such number
      "COM0\tusb-x\tFT232R\t2026-12-13T09:30:00Z",
      "COM5\t../../etc/passwd\tFT232R\t2026-12-13T09:30:00Z",  // a path is no identity
      "COM5\tusb x\tFT232R\t2026-12-13T09:30:00Z",
      "COM5\tusb-x\tFT\x1b[2JR\t2026-12-13T09:30:00Z",  // a control character
      "COM5\tusb-x\t\t2026-12-13T09:30:00Z",
      "COM5\tusb-x\tFT232R\t2026-13-13T09:30:00Z",  // no 13th month
      "COM5\tusb-x\tFT232R\t1733000000",
      "COM5\tusb-x\tFT232R\t2026-12-13T09:30:00Z\textra",
  };
  for (const std::string& line : bad) {
    SCOPED_TRACE(line);
    std::vector<int> refused;
    EXPECT_TRUE(AdapterMemory::Parse(std::string(kGood) + "\n" + line + "\n", &refused).size() ==
                1);
    EXPECT_EQ(refused, std::vector<int>{2});
  }
  // A number or an identity twice: the later line goes.
  std::vector<int> refused;
  const auto twice =
      AdapterMemory::Parse(std::string(kGood) + "\nCOM5\tusb-y\tB\t2026-12-13T09:30:00Z\n" +
                               "COM6\tusb-0403:6001-A10K2LQ9-if00-port0\tC\t2026-12-13T09:30:00Z\n",
                           &refused);
  EXPECT_EQ(twice.size(), 1u);
  EXPECT_EQ(refused, (std::vector<int>{2, 3}));

  // What is written reads back the same.
  const auto records = AdapterMemory::Parse(std::string("# a comment\n\n") + kGood + "\n", nullptr);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].number.Number(), 5);
  EXPECT_EQ(records[0].label, "FT232R USB UART A10K2LQ9");
  EXPECT_EQ(AdapterMemory::TimeText(records[0].lastSeen), "2026-12-13T09:30:00Z");
  const auto again = AdapterMemory::Parse(AdapterMemory::Format(records), &refused);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].identity, records[0].identity);
  EXPECT_EQ(again[0].lastSeen, records[0].lastSeen);
}

// A file as a person may save it by hand (an editor on another system, one
// that turns tabs into spaces) reads as MOLTA wrote it: nothing is passed
// over, and the adapters plugged in keep their numbers.
TEST(ComPortsMemory, AFileSavedByHandReadsAsWritten) {
  const std::string record = "COM5\tusb-0403:6001-A10K2LQ9-if00-port0\tFT232R USB UART A10K2LQ9";
  const std::string seen = "2026-12-13T09:30:00Z";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"CRLF endings", "# kept by hand\r\n" + record + "\t" + seen + "\r\n\r\n"},
      {"trailing space", record + "\t" + seen + "  \n"},
      {"spaces around the fields",
       " COM5 \t usb-0403:6001-A10K2LQ9-if00-port0\t FT232R USB UART "
       "A10K2LQ9 \t" +
           seen + "\n"},
      {"spaces instead of tabs",
       "COM5   usb-0403:6001-A10K2LQ9-if00-port0  FT232R USB UART A10K2LQ9   " + seen + "\n"},
      {"a byte-order mark", "\xEF\xBB\xBF" + record + "\t" + seen + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> refused;
    const auto records = AdapterMemory::Parse(c.text, &refused);
    EXPECT_TRUE(refused.empty());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].number.Number(), 5);
    EXPECT_EQ(records[0].identity, "usb-0403:6001-A10K2LQ9-if00-port0");
    EXPECT_EQ(records[0].label, "FT232R USB UART A10K2LQ9");
    EXPECT_EQ(AdapterMemory::TimeText(records[0].lastSeen), seen);
  }

  // Two adapters numbered the other way round from how they would be now:
  // a CRLF file keeps them so, with nothing passed over.
  FakeRoot root;
  std::ofstream(root.MemoryFile())
      << "COM2\tusb-0403:6001-FIRST-if00-port0\tFT232R USB UART FIRST\t" << seen << "\r\n"
      << "COM1\tusb-0403:6001-SECOND-if00-port0\tFT232R USB UART SECOND\t" << seen << "\r\n";
  root.Adapter("ttyUSB0", "/dev/null", "usb-0:1:1.0", "FT232R USB UART", "FIRST");
  root.Adapter("ttyUSB1", "/dev/null", "usb-0:2:1.0", "FT232R USB UART", "SECOND");
  const ComTable t = LookUpComPorts(root.Root());
  EXPECT_EQ(t.note, "");
  EXPECT_EQ(t.ports[1].label, "FT232R USB UART FIRST");
  EXPECT_EQ(t.ports[0].label, "FT232R USB UART SECOND");
  EXPECT_FALSE(std::filesystem::exists(root.MemoryFile() + ".bad"));
}

// Adapters whose serial numbers differ anywhere, past the 64th character or
// in a character a file of records cannot hold as it is, are two adapters:
// the one plugged in alone takes a number of its own, and the other's
// number stands empty.
TEST(ComPortsMemory, SerialNumbersAreKeptWholeSoTwoAdaptersNeverShareOne) {
  const struct {
    const char* name;
    std::string first, second;
  } cases[] = {
      {"past the 64th character", std::string(64, 'S') + "X", std::string(64, 'S') + "Y"},
      {"a long one and its first 64", std::string(300, 'S'), std::string(64, 'S')},
      {"a space and an underscore", "A B", "A_B"},
      {"a tab and a space", "A\tB", "A B"},
      {"a byte of another alphabet", "A\xc3\xa9", "A__"},
      {"a trailing blank", "A10K2LQ9", "A10K2LQ9 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoot root;
    root.Adapter("ttyUSB0", "/dev/null", "usb-0:1:1.0", "FT232R USB UART", c.first);
    EXPECT_EQ(LookUpComPorts(root.Root()).ports[0].kind, ComPort::Kind::Adapter);
    root.Unplug("ttyUSB0", "usb-0:1:1.0");
    root.Adapter("ttyUSB1", "/dev/null", "usb-0:1:1.0", "FT232R USB UART", c.second);
    const ComTable t = LookUpComPorts(root.Root());
    EXPECT_EQ(t.note, "");
    EXPECT_EQ(t.ports[0].kind, ComPort::Kind::Absent) << "the first one's number stays its own";
    EXPECT_EQ(t.ports[1].kind, ComPort::Kind::Adapter);
    EXPECT_NE(t.ports[0].identity, t.ports[1].identity);
    // Read back from the file, each keeps its whole identity.
    std::vector<int> refused;
    const auto records = AdapterMemory::Parse(Slurp(root.MemoryFile()), &refused);
    EXPECT_TRUE(refused.empty());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].identity, t.ports[0].identity);
    EXPECT_EQ(records[1].identity, t.ports[1].identity);
  }
}

// A damaged file: the good lines are kept (the adapter keeps COM5), the
// file as it was is kept aside, the operator is told, and the file is
// written back whole.
TEST(ComPortsMemory, ADamagedFileKeepsItsGoodLinesAndIsKeptAside) {
  FakeRoot root;
  const std::string damaged = std::string(kGood) + "\n\x01\x02garbage\xff\n";
  std::ofstream(root.MemoryFile()) << damaged;
  root.Adapter("ttyUSB0", "/dev/null", "usb-0:1:1.0", "FT232R USB UART", "A10K2LQ9");
  const ComTable t = LookUpComPorts(root.Root());
  EXPECT_EQ(t.ports[4].kind, ComPort::Kind::Adapter);
  EXPECT_NE(t.note.find("line 2"), std::string::npos) << t.note;
  EXPECT_NE(t.note.find("com-numbers.bad"), std::string::npos) << t.note;
  EXPECT_EQ(Slurp(root.MemoryFile() + ".bad"), damaged);
  std::vector<int> refused;
  EXPECT_EQ(AdapterMemory::Parse(Slurp(root.MemoryFile()), &refused).size(), 1u);
  EXPECT_TRUE(refused.empty());
  EXPECT_EQ(LookUpComPorts(root.Root()).note, "") << "said once, then mended";
}

// What stands at the file's place and is not a plain file of a sane size is
// not read (a link is not followed, a FIFO not waited on) nor written over:
// the numbers go on without memory, and the operator is told.
TEST(ComPortsMemory, AFileItCannotTrustIsNotFollowedNorWaitedOn) {
  const struct {
    const char* name;
    std::function<void(const std::string& file, const std::string& elsewhere)> make;
    const char* said;
  } cases[] = {
      {"a link to a file elsewhere",
       [](const std::string& file, const std::string& elsewhere) {
         std::filesystem::create_symlink(elsewhere, file);
       },
       "a link, not read"},
      {"a FIFO", [](const std::string& file, const std::string&) { mkfifo(file.c_str(), 0644); },
       "not a plain file"},
      {"a folder",
       [](const std::string& file, const std::string&) { std::filesystem::create_directory(file); },
       "not a plain file"},
      {"a file of a megabyte",
       [](const std::string& file, const std::string&) {
         std::ofstream(file) << std::string(1 << 20, '#');
       },
       "larger than 64 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoot root;
    const std::string elsewhere = root.Path("elsewhere");
    std::ofstream(elsewhere) << kGood << "\n";
    c.make(root.MemoryFile(), elsewhere);
    root.Adapter("ttyUSB0", "/dev/null", "usb-0:1:1.0", "FT232R USB UART", "A10K2LQ9");
    const ComTable t = LookUpComPorts(root.Root());
    EXPECT_EQ(t.ports[0].kind, ComPort::Kind::Adapter) << "numbered without memory";
    EXPECT_EQ(t.ports[4].kind, ComPort::Kind::Free);
    EXPECT_NE(t.note.find(c.said), std::string::npos) << t.note;
    EXPECT_EQ(Slurp(elsewhere), std::string(kGood) + "\n");
  }
}

// Another program holds the lock (for longer than any look takes): this
// look numbers the adapter, writes nothing, and says why; a look that must
// not wait (a window's) does not, and says it was busy, so it can look
// again later.
TEST(ComPortsMemory, AHeldLockMeansNothingIsWrittenAndItIsSaid) {
  for (const bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "waiting" : "not waiting");
    FakeRoot root;
    const int lock = ::open((root.MemoryFile() + ".lock").c_str(), O_RDONLY | O_CREAT, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    root.Adapter("ttyUSB0", "/dev/null", "usb-0:1:1.0", "FT232R USB UART", "A10K2LQ9");
    ComLookup how;
    how.waitForLock = wait;
    const auto start = std::chrono::steady_clock::now();
    const ComTable t = LookUpComPorts(root.Root(), how);
    const auto took = std::chrono::steady_clock::now() - start;
    ::close(lock);
    EXPECT_EQ(t.ports[0].kind, ComPort::Kind::Adapter);
    EXPECT_NE(t.note.find("held by another program"), std::string::npos) << t.note;
    EXPECT_TRUE(t.lockBusy);
    EXPECT_FALSE(std::filesystem::exists(root.MemoryFile()));
    if (wait)
      EXPECT_GE(took, std::chrono::seconds(2));
    else
      EXPECT_LT(took, std::chrono::seconds(2)) << "waited for the lock";
  }
}

// The shared folder is group-writable: another name given to a file of
// someone else's (a hard link) at the lock's or the file's place is
// neither used nor changed, and a writer's temporary files that a crash
// left behind are cleared by the next look that holds the lock.
TEST(ComPortsMemory, HardLinksAreRefusedAndLeftoversCleared) {
  for (const char* place : {"com-numbers.lock", "com-numbers"}) {
    SCOPED_TRACE(place);
    FakeRoot root;
    const std::string other = root.Path("someone-elses");
    std::ofstream(other) << kGood << "\n";
    ASSERT_EQ(::chmod(other.c_str(), 0660), 0);
    ASSERT_EQ(::link(other.c_str(), root.Path(std::string("var/lib/molta/") + place).c_str()), 0);
    root.Adapter("ttyUSB0", "/dev/null", "usb-0:1:1.0", "FT232R USB UART", "A10K2LQ9");
    const ComTable t = LookUpComPorts(root.Root());
    EXPECT_EQ(t.ports[0].kind, ComPort::Kind::Adapter) << "numbered without memory";
    EXPECT_NE(t.note.find("has another name (a hard link), not used"), std::string::npos) << t.note;
    struct stat st {};
    ASSERT_EQ(::stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u) << "the other file's mode changed";
    EXPECT_EQ(Slurp(other), std::string(kGood) + "\n");
  }

  FakeRoot root;
  const std::string folder = root.Path("var/lib/molta/");
  for (const char* name : {".com-numbers.Ab3xQ9", ".com-numbers.bad.Zz0000", ".com-numbers.kept"})
    std::ofstream(folder + name) << "x";
  root.Adapter("ttyUSB0", "/dev/null", "usb-0:1:1.0", "FT232R USB UART", "A10K2LQ9");
  EXPECT_EQ(LookUpComPorts(root.Root()).note, "");
  EXPECT_FALSE(std::filesystem::exists(folder + ".com-numbers.Ab3xQ9"));
  EXPECT_FALSE(std::filesystem::exists(folder + ".com-numbers.bad.Zz0000"));
  EXPECT_TRUE(std::filesystem::exists(folder + ".com-numbers.kept")) << "not one of ours";
}

// In the folder users share, another user's file named like a leftover is
// not this user's to delete, root's look (molta-batch --list) included.
TEST(ComPortsMemory, AnotherUsersLeftoverIsNotDeleted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  FakeRoot root;
  const std::string folder = root.Path("var/lib/molta/");
  root.Adapter("ttyUSB0", "/dev/null", "usb-0:1:1.0", "FT232R USB UART", "A10K2LQ9");
  const std::string others = folder + ".com-numbers.Ot4er9";
  std::ofstream(others) << "x";
  ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
  std::ofstream(folder + ".com-numbers.Mi9ne0") << "x";
  EXPECT_EQ(LookUpComPorts(root.Root()).note, "");
  EXPECT_TRUE(std::filesystem::exists(others)) << "another user's file was deleted";
  EXPECT_FALSE(std::filesystem::exists(folder + ".com-numbers.Mi9ne0"));
}

// Several programs (two windows, a window and molta-batch, other users)
// look at once, each seeing an adapter of its own: no number is lost or
// given twice, and none changes under its adapter.
TEST(ComPortsMemory, ManyProgramsAtOnceLoseNoNumberAndGiveNoneTwice) {
  constexpr int kPrograms = 6, kLooks = 30;
  FakeRoot shared;
  std::vector<std::unique_ptr<FakeRoot>> machines;
  for (int i = 0; i < kPrograms; ++i) {
    machines.push_back(std::make_unique<FakeRoot>());
    machines.back()->Adapter("ttyUSB0", "/dev/null", "usb-0:1:1.0", "FT232R USB UART",
                             "P" + std::to_string(i));
  }
  ComLookup how;
  how.memoryFile = shared.MemoryFile();
  std::vector<pid_t> children;
  for (int i = 0; i < kPrograms; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int mine = 0, faults = 0;
      for (int n = 0; n < kLooks; ++n) {
        const ComTable t = LookUpComPorts(machines[static_cast<size_t>(i)]->Root(), how);
        int now = 0;
        for (const ComPort& p : t.ports)
          if (p.kind == ComPort::Kind::Adapter) now = p.number.Number();
        if (now == 0 || (mine != 0 && now != mine) || !t.note.empty()) ++faults;
        mine = now;
      }
      _exit(faults == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a program's number moved";
  }
  std::vector<int> refused;
  const auto records = AdapterMemory::Parse(Slurp(shared.MemoryFile()), &refused);
  EXPECT_TRUE(refused.empty());
  std::set<int> numbers;
  for (const auto& r : records) numbers.insert(r.number.Number());
  EXPECT_EQ(records.size(), static_cast<size_t>(kPrograms));
  EXPECT_EQ(numbers, (std::set<int>{1, 2, 3, 4, 5, 6}));
}

// Without the package's folder (MOLTA run from its build), the numbers are
// kept in the user's own state folder, made on the first write. With
// neither (root from a job with no HOME), no folder is made, the machine's
// least of all: nothing is kept, and every look says so.
TEST(ComPortsMemory, WithoutThePackagesFolderOnlyTheUsersOwnIsMade) {
  FakeRoot root;
  std::filesystem::remove_all(root.Path("var/lib/molta"));
  root.Adapter("ttyUSB0", "/dev/null", "usb-0:1:1.0", "FT232R USB UART", "A10K2LQ9");
  {
    const test::ScopedEnv state("XDG_STATE_HOME", root.Path("state").c_str());
    const ComTable t = LookUpComPorts(root.Root());
    EXPECT_EQ(t.memoryFile, root.Path("state/molta/com-numbers"));
    EXPECT_EQ(t.note, "");
    EXPECT_NE(Slurp(t.memoryFile).find("COM1\tusb-0403:6001-A10K2LQ9-if00-port0\t"),
              std::string::npos);
  }
  const test::ScopedEnv state("XDG_STATE_HOME", nullptr), home("HOME", nullptr);
  const ComTable t = LookUpComPorts(root.Root());
  EXPECT_EQ(t.ports[0].kind, ComPort::Kind::Adapter) << "numbered without memory";
  EXPECT_EQ(t.memoryFile, "");
  EXPECT_NE(t.note.find("COM numbers are not kept: " + root.Path("var/lib/molta") +
                        " is missing (the package makes it)"),
            std::string::npos)
      << t.note;
  EXPECT_FALSE(std::filesystem::exists(root.Path("var/lib/molta")));
  EXPECT_NE(ForgetComNumber(*ComNumber::Of(1), root.Root()), "")
      << "nothing to forget, and it says why";
}

}  // namespace
}  // namespace molta
