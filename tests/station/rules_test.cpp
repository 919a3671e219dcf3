// The station's rules: which adapters they take, and what a configuration
// with an error says (its file, its line, what is wrong).
#include "rules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace molta::station {
namespace {

// An adapter with only its socket identity, model and serial set. The rules tests look at nothing
// else.
SerialDevice Adapter(const std::string& socket, const std::string& model,
                     const std::string& serial) {
  SerialDevice d;
  d.adapter = true;
  d.socketIdentity = socket;
  d.model = model;
  d.serial = serial;
  return d;
}

// ParseRules returns an empty string on success and the error text otherwise; a failure prints the
// config that caused it.
Rules Parsed(const std::string& text) {
  Rules r;
  const std::string why = ParseRules(text, "station.conf", &r);
  EXPECT_EQ(why, "") << text;
  return r;
}

// Lines of one kind are alternatives, and different kinds must all match. For example, "socket =
// …1.*" with "model = 0403:6001" rejects kolmex1 on its model and scanner on its socket, and takes
// kolmex2 and noSerial, whose socket …1.4 matches 1.*.
TEST(StationRules, EachKindNarrowsAndLinesOfOneKindWiden) {
  const SerialDevice kolmex1 = Adapter("pci-0000:00:1d.0-usb-0:1.2:1.0", "0525:a4a7", "KOLMEX0001");
  const SerialDevice kolmex2 =
      Adapter("pci-0000:00:1d.0-usb-0:1.3:1.0-port0", "0403:6001", "KOLMEX0002");
  const SerialDevice scanner = Adapter("pci-0000:00:14.0-usb-0:3:1.0", "05e0:1200", "S/N 77");
  const SerialDevice noSerial = Adapter("pci-0000:00:1d.0-usb-0:1.4:1.0-port0", "0403:6001", "");
  // Each config is paired with what Matches must return for the four adapters, in order.
  const struct {
    const char* config;
    bool k1, k2, scanner, noSerial;
  } cases[] = {
      {"", true, true, true, true},  // no rule: everything (molta-batch's desk)
      {"socket = pci-0000:00:1d.0-usb-0:1.*", true, true, false, true},
      {"socket = pci-0000:00:1d.0-usb-0:1.2:1.0", true, false, false, false},
      {"model = 0525:A4A7", true, false, false, false},  // hex in either case
      {"model = 0525:a4a7\nmodel = 0403:6001", true, true, false, true},
      {"serial = KOLMEX*", true, true, false, false},  // no serial number: no match
      {"serial = *", true, true, true, true},
      {"socket = pci-0000:00:1d.0-usb-0:1.*\nmodel = 0403:6001", false, true, false, true},
      {"socket = pci-0000:00:1d.0-usb-0:1.*\nmodel = 0403:6001\nserial = KOLMEX*", false, true,
       false, false},
      {"socket = pci-0000:00:14.0-*\nsocket = pci-0000:00:1d.0-usb-0:1.2:*", true, false, true,
       false},
      {"# every line a comment\n  # indented too\n\n", true, true, true, true},
      {"  model=0403:6001  \r\n", false, true, false, true},  // spaces and CRLF
  };
  // Every config is checked against all four adapters, so a rule that takes too much fails as well
  // as one that takes too little.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    const Rules r = Parsed(c.config);
    EXPECT_EQ(r.Matches(kolmex1), c.k1);
    EXPECT_EQ(r.Matches(kolmex2), c.k2);
    EXPECT_EQ(r.Matches(scanner), c.scanner);
    EXPECT_EQ(r.Matches(noSerial), c.noSerial);
  }
}

TEST(StationRules, EveryErrorNamesTheFileAndLineAndTakesNothingOfTheFile) {
  const struct {
    const char* config;
    const char* error;
  } cases[] = {
      {"model = 0525:a4a7\nsockets = x",
       "station.conf:2: unknown key \"sockets\" (socket, model, serial, page or page-host)"},
      {"\n\nmodel 0525:a4a7",
       "station.conf:3: expected \"key = value\" (socket, model or serial), not \"model "
       "0525:a4a7\""},
      {"= 0525:a4a7", "station.conf:1: no key before \"=\""},
      {"socket =", "station.conf:1: socket needs a value"},
      {"serial =   ", "station.conf:1: serial needs a value"},
      {"model = 525:a4a7",
       "station.conf:1: model \"525:a4a7\" is not VID:PID (four hex digits each, e.g. 0525:a4a7)"},
      {"model = 0525-a4a7",
       "station.conf:1: model \"0525-a4a7\" is not VID:PID (four hex digits each, e.g. 0525:a4a7)"},
      {"model = 0525:a4ag",
       "station.conf:1: model \"0525:a4ag\" is not VID:PID (four hex digits each, e.g. 0525:a4a7)"},
      {"model = 0525:a4a7 # the KOLMEX gadget",
       "station.conf:1: model \"0525:a4a7 # the KOLMEX gadget\" is not one word (a comment goes "
       "on a line of its own)"},
      {"socket = /dev/serial/by-path/pci-0000:00:1d.0-usb-0:1.*",
       "station.conf:1: socket \"/dev/serial/by-path/pci-0000:00:1d.0-usb-0:1.*\" has a folder: "
       "give the /dev/serial/by-path name alone, e.g. pci-0000:00:1d.0-usb-0:1.*"},
      {"serial = KOL\tMEX",
       "station.conf:1: serial \"KOL\tMEX\" is not one word (a comment goes on a line of its own)"},
      {"serial = K*\npage = localhost:9741",
       "station.conf:2: page \"localhost:9741\": \"localhost\" is not an IP address (off, "
       "ADDRESS:PORT or [IPV6]:PORT, e.g. 127.0.0.1:9741 or 0.0.0.0:9741)"},
      {"page = 127.0.0.1",
       "station.conf:1: page \"127.0.0.1\" is not an address (off, ADDRESS:PORT or "
       "[IPV6]:PORT, e.g. 127.0.0.1:9741 or 0.0.0.0:9741)"},
      {"page = 127.0.0.1:97x1",
       "station.conf:1: page \"127.0.0.1:97x1\": \"97x1\" is not a port (off, ADDRESS:PORT or "
       "[IPV6]:PORT, e.g. 127.0.0.1:9741 or 0.0.0.0:9741)"},
      {"page = 0.0.0.0:70000",
       "station.conf:1: page \"0.0.0.0:70000\": port 70000 is not 1 to 65535"},
      {"page-host = line_7",
       "station.conf:1: page-host \"line_7\" is not a host name (letters, "
       "digits, '-' and '.')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    Rules r;
    // The seeded serial shows whether a failed parse changed r at all.
    r.serials = {"BEFORE"};
    EXPECT_EQ(ParseRules(c.config, "station.conf", &r), c.error);
    // The file's good lines before the error are not taken either.
    EXPECT_EQ(r.Describe(), "serial BEFORE");
  }
}

// The page's lines: loopback by default, off, any address of either
// family, extra names; none of them a rule.
TEST(StationRules, PageLinesSayWhereThePageListens) {
  const struct {
    const char* config;
    bool on;
    const char* address;
  } cases[] = {
      {"serial = K*", true, "127.0.0.1:9741"},
      {"page = off", false, "127.0.0.1:9741"},
      {"page = 0.0.0.0:8080", true, "0.0.0.0:8080"},
      {"page = [::]:9741", true, "[::]:9741"},
      {"page = [0:0::1]:9741", true, "[::1]:9741"},
      {"page = 10.1.2.3:9741\npage = 127.0.0.1:1234", true, "127.0.0.1:1234"},  // the last line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    Rules r;
    ASSERT_EQ(ParseRules(c.config, "station.conf", &r), "");
    EXPECT_EQ(r.page.on, c.on);
    EXPECT_EQ(r.page.Text(), c.address);
  }
  // page-host lines accumulate in file order. Neither page-host nor page is a rule, so Empty()
  // still holds.
  Rules r;
  ASSERT_EQ(ParseRules("page-host = station-7.line\npage-host = 10.0.0.5", "s", &r), "");
  EXPECT_EQ(r.pageHosts, (std::vector<std::string>{"station-7.line", "10.0.0.5"}));
  EXPECT_TRUE(r.Empty());
}

// The comment line is skipped. Describe joins values of one kind with " or " and different kinds
// with "; ".
TEST(StationRules, AFileIsReadWholeOrSaysWhyNot) {
  // A fixed directory under the system temp path, created if absent and removed at the end.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "molta-rules-test";
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "station.conf").string();
  std::ofstream(file) << "# the station's two sockets\nsocket = pci-0000:00:1d.0-usb-0:1.1:*\n"
                         "socket = pci-0000:00:1d.0-usb-0:1.2:*\nmodel = 0525:a4a7\n";
  Rules r;
  EXPECT_EQ(LoadRules(file, &r), "");
  EXPECT_EQ(r.Describe(),
            "socket pci-0000:00:1d.0-usb-0:1.1:* or pci-0000:00:1d.0-usb-0:1.2:*; model 0525:a4a7");
  const std::string missing = (dir / "missing.conf").string();
  // A file that cannot be read gives its path, "cannot read it", and the system's reason.
  EXPECT_EQ(LoadRules(missing, &r), missing + ": cannot read it: No such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace molta::station
