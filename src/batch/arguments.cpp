/*
 * Reads molta-batch's command line into Options, checks that the chosen options go together, and
 * names the station database. ParseArguments walks argv once, setting flags and passing each
 * valued option through one lambda. That lambda stores the value, or hands --socket, --model and
 * --serial to station::AddRule. The walk stops at the first error. Only when there is no error,
 * --help or --version does it run CheckOptions, whose first failing rule becomes the error.
 * DatabasePath is read after parsing, from the --database value or from the root.
 */
#include "arguments.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <string_view>

#include "history.h"

namespace molta::batch {

const char* const kUsage =
    "usage: molta-batch [--timeout SECONDS] [--json] PORT...\n"
    "       molta-batch --watch [--config FILE] [--socket GLOB] [--model VID:PID]\n"
    "                   [--serial GLOB] [--timeout SECONDS] [--json]\n"
    "       molta-batch --list [--json]\n"
    "       molta-batch --forget COMn\n"
    "       molta-batch --history [--since YYYY-MM-DD] [--json|--csv] [--database FILE]\n"
    "Loads the KOLMEX firmware into the device on every PORT at once, each exactly\n"
    "as MOLTA's window does. A PORT is a device path (/dev/ttyUSB0) or COM1..COM8.\n"
    "\n"
    "  --timeout SECONDS  give up on a port after this long (default: never)\n"
    "  --watch            load every USB serial adapter that appears, until Ctrl-C\n"
    "  --config FILE      --watch loads only the adapters FILE's rules name\n"
    "                     (molta-station.conf(5)); --socket, --model, --serial:\n"
    "                     one rule each, given on the command line\n"
    "  --json             print one JSON object per event\n"
    "  --list             show what each COM number stands for, and exit\n"
    "  --forget COMn      free the COM number an adapter keeps, and exit\n"
    "  --history          print the station's record of upgrades, and exit\n"
    "  --since DAY        --history: those begun on DAY (UTC) or later\n"
    "  --csv              --history: as CSV\n"
    "  --database FILE    the station's database (/var/lib/molta/station.db);\n"
    "                     upgrades are recorded there when it is writable\n"
    "  -h, --help         show this and exit\n"
    "  -V, --version      show the version and exit\n"
    "\n"
    "A USB serial adapter keeps its COM number, plugged in or not (--list).\n"
    "Ctrl-C lets each stream run to its next check point, then stops; a second\n"
    "Ctrl-C stops every port at once. Exit status: 0 when every device ended in\n"
    "\"Upgrade OK\", 1 when one did not, 2 for bad arguments.\n";

namespace {

// Plain decimal seconds: "600", "0.5", "2.". Nothing else: no sign, no
// space, no exponent, no hexadecimal, no "inf".
bool PlainDecimal(std::string_view t) {
  // Any character other than a digit or a dot refuses the text at once; digits and dots are only
  // counted, so "2." and ".5" pass while "." (no digit) and "1.2.3" (two dots) do not.
  std::size_t digits = 0, dots = 0;
  for (const char c : t) {
    if (c == '.')
      ++dots;
    else if (std::isdigit(static_cast<unsigned char>(c)))
      ++digits;
    else
      return false;
  }
  return digits > 0 && dots <= 1;
}

}  // namespace

// The rules run in this order and the first that fails is the answer, so "--list --watch 5"
// reports that the commands go alone rather than that --watch takes no PORT.
std::string CheckOptions(const Options& o) {
  const int commands = (o.list ? 1 : 0) + (o.forget ? 1 : 0) + (o.watch ? 1 : 0);
  if (commands > 1) return "--list, --forget and --watch go alone";
  // A timeout counts against --history only above zero, since 0 is the default and means none.
  if (o.history && (o.list || o.forget || o.watch || !o.ports.empty() || o.timeoutSeconds > 0))
    return "--history goes alone";
  if (!o.history && (o.csv || !o.since.empty())) return "--csv and --since go with --history";
  if (o.csv && o.json) return "--json or --csv, not both";
  if (!o.watch && (!o.rules.Empty() || !o.configs.empty()))
    return "--config, --socket, --model and --serial go with --watch";
  if ((o.list || o.forget) && !o.ports.empty())
    return o.list ? "--list takes no PORT" : "--forget takes no PORT";
  if ((o.list || o.forget) && o.timeoutSeconds > 0)
    return o.list ? "--list takes no --timeout" : "--forget takes no --timeout";
  if (o.watch && !o.ports.empty()) return "--watch takes no PORT";
  // With no command and no PORT there is nothing to do.
  if (!o.watch && !o.list && !o.forget && !o.history && o.ports.empty())
    return "no PORT given (or --watch)";
  // Same upper bound as ParseArguments' --timeout, but 0 passes here as no timeout; NaN fails
  // isfinite and is refused.
  if (o.timeoutSeconds < 0 || !std::isfinite(o.timeoutSeconds) || o.timeoutSeconds > 1e6)
    return "--timeout: bad number of seconds";
  return {};
}

Arguments ParseArguments(int argc, const char* const* argv) {
  Arguments a;
  Options& o = a.options;
  // Turns false at "--"; every later argument, even one starting with '-', is then a PORT.
  bool options = true;
  const auto timeout = [&](std::string_view text) {
    const std::string t(text);
    // from_chars: the C locale's decimal point, whatever the user's is.
    double v = 0;
    // When PlainDecimal refuses the text, v stays 0 and the range check below makes it an error:
    // "-1", "1e3" and "" all end there, while "0.5" is read as 0.5.
    if (PlainDecimal(t)) std::from_chars(t.data(), t.data() + t.size(), v);
    // Refuses "0" and anything above a million seconds; "1000000" itself is accepted.
    if (v <= 0 || v > 1e6) {
      a.error = "--timeout: bad number of seconds \"" + t + "\"";
      return;
    }
    o.timeoutSeconds = v;
  };
  const auto forget = [&](std::string_view text) {
    // An empty optional from ComNumber::Parse is what the error test below catches.
    o.forget = ComNumber::Parse(text);
    if (!o.forget)
      a.error = "--forget: COM ports are COM1 to COM8, not \"" + std::string(text) + "\"";
  };
  // Options that take a value, as "--name VALUE" or "--name=VALUE".
  const auto valued = [&](std::string_view name, std::string_view value) {
    const std::string v(value);
    if (name == "--timeout") {
      timeout(value);
    } else if (name == "--forget") {
      forget(value);
    } else if (name == "--config") {
      o.configs.push_back(v);
    } else if (name == "--since") {
      o.since = v;
      // The refused value is still stored, but the error ends the parse anyway.
      if (!station::IsDay(v)) a.error = "--since: not a day YYYY-MM-DD: \"" + v + "\"";
    } else if (name == "--database") {
      o.database = v;
    } else if (const std::string why = station::AddRule(name.substr(2), value, &o.rules);
               !why.empty()) {
      a.error = std::string(name) + ": " + why;
    }
  };
  // Only called when a valued option is the last argument; --socket and --serial fall to "needs a
  // pattern".
  const auto needs = [](std::string_view name) -> std::string {
    if (name == "--timeout") return "--timeout needs a number of seconds";
    if (name == "--forget") return "--forget needs a COM number";
    if (name == "--since") return "--since needs a day YYYY-MM-DD";
    if (name == "--model") return "--model needs VID:PID";
    return std::string(name) +
           (name == "--config" || name == "--database" ? " needs a file" : " needs a pattern");
  };
  // The loop ends at the first error, so later arguments are never read.
  for (int i = 1; i < argc && a.error.empty(); ++i) {
    const std::string_view arg = argv[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && (arg == "--help" || arg == "-h")) {
      a.help = true;
    } else if (options && (arg == "--version" || arg == "-V")) {
      a.version = true;
    } else if (options && arg == "--json") {
      o.json = true;
    } else if (options && arg == "--watch") {
      o.watch = true;
    } else if (options && arg == "--list") {
      o.list = true;
    } else if (options && arg == "--history") {
      o.history = true;
    } else if (options && arg == "--csv") {
      o.csv = true;
    } else if (const std::string_view name = arg.substr(0, arg.find('='));
               options && (name == "--timeout" || name == "--forget" || name == "--config" ||
                           name == "--socket" || name == "--model" || name == "--serial" ||
                           name == "--since" || name == "--database")) {
      // A name shorter than arg means an '=' was there, and the value after it may be empty
      // ("--since=") and is checked like any other. Otherwise the next argument is the value, even
      // one starting with '-'.
      if (name.size() < arg.size())
        valued(name, arg.substr(name.size() + 1));
      else if (i + 1 >= argc)
        a.error = needs(name);
      else
        valued(name, argv[++i]);
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      a.error = "unknown option " + std::string(arg);
    } else {
      o.ports.emplace_back(arg);
    }
  }
  // --help and --version skip the combination check; an earlier error is kept as it is.
  if (!a.error.empty() || a.help || a.version) return a;
  a.error = CheckOptions(o);
  return a;
}

std::string DatabasePath(const Options& o) {
  if (!o.database.empty()) return o.database;
  // Root "/" gives "/var/lib/molta/station.db"; root "/tmp/r" gives
  // "/tmp/r/var/lib/molta/station.db".
  return (std::filesystem::path(o.root) / "var/lib/molta/station.db").string();
}

}  // namespace molta::batch
