// kinetra-logger: many TX610 sensors without a window, on several ports and on
// RS-485 buses, each recorded into its own CSV files. See --help.
#include "logger/Logger.h"
#include "logger/LoggerConfig.h"
#include "logger/ScanOption.h"
#include "logger/StatusLog.h"

#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#ifndef KINETRA_VERSION
// Printed by --version when the build defines no version.
#define KINETRA_VERSION "0"
#endif

namespace {

constexpr char kUsage[] = R"(Usage: kinetra-logger [--config FILE] [--check]
       kinetra-logger [--config FILE] --scan [--full] [PORT...]
Records TX610 sensors on serial ports and RS-485 buses, each sensor into CSV files
of its own, without a window; with an [mqtt] section it also publishes every frame,
interval summaries and statuses to an MQTT broker, through a spool on disk that
keeps them while the broker is away. Runs until SIGTERM or SIGINT; SIGHUP reads the
configuration again (a changed [mqtt] section takes effect at the next start).
Status lines go to standard error with systemd priority prefixes (<3> error,
<4> warning, <6> information).

  --config FILE   the configuration (default /etc/kinetra/logger.toml)
  --check         read the configuration, print the ports and sensors it would run
                  and each line's load and capacity in polls a second, and the
                  broker, topics and spool it would publish to, then exit:
                  0 when it is good, 2 with every error (file, line and key);
                  it also checks the folders can be made and the password
                  file read, and warns of folders the service cannot write
Exit status: 0 after a clean stop, 2 for an error of the configuration (the
service is then not restarted), 1 for any other failure.
  --scan          look for TX610 sensors whose settings are unknown, on the named
                  ports or on every serial port, trying the configuration's settings
                  first; only read requests are sent, nothing on a sensor changes.
                  Progress goes to standard error, each sensor found to standard
                  output as a [[port]] block for the configuration; exit 0 when a
                  sensor was found, 1 when none was
  --full          with --scan: also ask every address, not only the likely ones
                  (this takes minutes a port; the time left is shown)
  --version       print the version and exit
  --help          this text
)";

// Returns 2, the usage text's status for a configuration error, so callers can return it from
// main.
int Usage(const std::string& problem) {
    std::fprintf(stderr, "kinetra-logger: %s (see --help)\n", problem.c_str());
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    using namespace kinetra::logger;
    std::string path = kDefaultConfigPath;
    // configNamed records whether the path came from the command line rather than the default.
    bool check = false, scan = false, full = false, configNamed = false;
    std::vector<std::string> ports;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // --help and --version exit as soon as they are reached, so arguments after them are not
        // checked.
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("kinetra-logger %s\n", KINETRA_VERSION);
            return 0;
        }
        if (a == "--check") {
            check = true;
        } else if (a == "--scan") {
            scan = true;
        } else if (a == "--full") {
            full = true;
        } else if (a == "--config") {
            // --config as the last argument has no file after it and is an error.
            if (i + 1 >= argc) return Usage("--config needs a file");
            path = argv[++i];
            configNamed = true;
        } else if (a.rfind("--config=", 0) == 0) {
            // Skips the nine characters of "--config=": "--config=x.toml" gives "x.toml".
            path = a.substr(9);
            configNamed = true;
        } else if (!a.empty() && a[0] != '-') {
            ports.push_back(a);
        } else {
            return Usage("unknown option " + a);
        }
    }

    if (check && scan) return Usage("--check and --scan do not go together");
    if (!scan && (full || !ports.empty()))
        return Usage(full ? "--full goes with --scan" : "unknown argument " + ports[0]);
    if (scan) {
        // The scan runs before LoadConfig and reads the file itself, so a bad configuration does
        // not stop it.
        kinetra::PosixScanLine line;
        return RunScanOption(line, ports, full, path, configNamed, std::cout, std::cerr);
    }

    const ConfigResult r = LoadConfig(path);
    if (!r.errors.empty()) {
        StatusLog status;
        for (const std::string& e : r.errors)
            check ? (void)std::fprintf(stderr, "%s\n", e.c_str()) : status.write(Priority::Error, e);
        return 2;
    }
    if (check) {
        // Warnings are printed but never change the exit status of --check.
        std::fputs(DescribeConfig(r.config).c_str(), stdout);
        for (const std::string& w : r.warnings)
            std::printf("warning: %s\n", w.c_str());
        return 0;
    }

    StatusLog status;
    // Warnings carry the warning prefix, and the service starts anyway.
    for (const std::string& w : r.warnings)
        status.write(Priority::Warning, w);
    std::uint64_t watchdogUsec = 0;
    // A zero or negative result means no watchdog, and the interval passed on is then 0, whatever
    // the call wrote.
    if (sd_watchdog_enabled(0, &watchdogUsec) <= 0) watchdogUsec = 0;
    // State strings from the Logger go unchanged to sd_notify.
    Logger logger(
        path, status, [](const char* state) { sd_notify(0, state); },
        std::chrono::microseconds(watchdogUsec));
    // The configuration already loaded is handed over, and run's return value is the exit status.
    return logger.run(r.config);
}
