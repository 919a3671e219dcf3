// The machine's memory of COM numbers: its file read with suspicion, written
// whole, and shared by many programs at once.
#include "adapter_memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
      "COM5 usb-0403:6001-A-if00 FT232R 2026-12-13T09:30:00Z",  // spaces, not tabs
      "COM9\tusb-x\tFT232R\t2026-12-13T09:30:00Z",              // no such number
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
  EXPECT_EQ(records[0].number, 5);
  EXPECT_EQ(records[0].label, "FT232R USB UART A10K2LQ9");
  EXPECT_EQ(AdapterMemory::TimeText(records[0].lastSeen), "2026-12-13T09:30:00Z");
  const auto again = AdapterMemory::Parse(AdapterMemory::Format(records), &refused);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].identity, records[0].identity);
  EXPECT_EQ(again[0].lastSeen, records[0].lastSeen);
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
// look numbers the adapter, writes nothing, and says why.
TEST(ComPortsMemory, AHeldLockMeansNothingIsWrittenAndItIsSaid) {
  FakeRoot root;
  const int lock = ::open((root.MemoryFile() + ".lock").c_str(), O_RDONLY | O_CREAT, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  root.Adapter("ttyUSB0", "/dev/null", "usb-0:1:1.0", "FT232R USB UART", "A10K2LQ9");
  const ComTable t = LookUpComPorts(root.Root());
  ::close(lock);
  EXPECT_EQ(t.ports[0].kind, ComPort::Kind::Adapter);
  EXPECT_NE(t.note.find("held by another program"), std::string::npos) << t.note;
  EXPECT_FALSE(std::filesystem::exists(root.MemoryFile()));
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
          if (p.kind == ComPort::Kind::Adapter) now = p.number;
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
  for (const auto& r : records) numbers.insert(r.number);
  EXPECT_EQ(records.size(), static_cast<size_t>(kPrograms));
  EXPECT_EQ(numbers, (std::set<int>{1, 2, 3, 4, 5, 6}));
}

// Without the package's folder (MOLTA run from its build), the numbers are
// kept in the user's own state folder, made on the first write.
TEST(ComPortsMemory, UninstalledTheUsersOwnStateFolderKeepsThem) {
  FakeRoot root;
  std::filesystem::remove_all(root.Path("var/lib/molta"));
  const char* before = std::getenv("XDG_STATE_HOME");
  const std::string saved = before ? before : "";
  ::setenv("XDG_STATE_HOME", root.Path("state").c_str(), 1);
  root.Adapter("ttyUSB0", "/dev/null", "usb-0:1:1.0", "FT232R USB UART", "A10K2LQ9");
  const ComTable t = LookUpComPorts(root.Root());
  if (before)
    ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(t.memoryFile, root.Path("state/molta/com-numbers"));
  EXPECT_EQ(t.note, "");
  EXPECT_NE(Slurp(t.memoryFile).find("COM1\tusb-0403:6001-A10K2LQ9-if00-port0\t"),
            std::string::npos);
}

}  // namespace
}  // namespace molta
