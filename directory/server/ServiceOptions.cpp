#include "directory/server/ServiceOptions.h"

#include <arpa/inet.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdlib>
#include <vector>

const char* const kServiceUsage =
    "Usage: zorvo-directory [OPTION]...\n"
    "The Zorvo directory service: accounts, buddy lists, presence and call records over HTTP\n"
    "and HTTPS.\n"
    "\n"
    "  --listen HOST:PORT|off\n"
    "                        plain HTTP address (default 127.0.0.1:8080; port 0 picks one);\n"
    "                        off serves HTTPS only (needs --tls-listen)\n"
    "  --tls-listen HOST:PORT\n"
    "                        HTTPS address, beside the plain one or alone (port 0 picks one)\n"
    "  --tls-cert FILE       HTTPS certificate (PEM; intermediate certificates after it); with\n"
    "  --tls-key FILE        its key (PEM, not encrypted). Without them a self-signed pair is\n"
    "                        made on the first start and kept in the state folder; its\n"
    "                        SHA-256 fingerprint and public-key pin are printed at each start\n"
    "  --state-dir DIR       folder of that pair (directory-tls.crt, directory-tls.key): default\n"
    "                        the folder of a --db file, else $XDG_DATA_HOME/zorvo\n"
    "  --db FILE|URI         SQLite database (default $XDG_DATA_HOME/zorvo/directory.db), or\n"
    "                        a PostgreSQL server: postgresql://user:password@host:port/dbname\n"
    "  --db-connections N    PostgreSQL connections (default: --threads, at most 16)\n"
    "  --advertise HOST[:PORT]\n"
    "                        server published in ZorvoServer.txt (default: the listen\n"
    "                        address, or the request's Host when listening on 0.0.0.0)\n"
    "  --page-path PATH      page prefix published in ZorvoServer.txt (default /zorvo)\n"
    "  --online-seconds N    a user stays online N seconds after a heartbeat (default 120)\n"
    "  --threads N           requests served at the same time, per listener (default 64)\n"
    "  --hash-cost LEVEL     password hash cost: interactive (default), moderate, or min\n"
    "                        (min only for tests and benchmarks)\n"
    "  --max-failures N      failed password checks per user name and client address\n"
    "                        within the window before refusing that pair (default 10;\n"
    "                        0: no throttling at all)\n"
    "  --max-name-failures N failed checks of one name from all addresses within the window\n"
    "                        before refusing it at addresses it never logged in from\n"
    "                        (default 30; 0: no limit)\n"
    "  --max-address-names N names with failed checks from one address within the window\n"
    "                        before refusing it for names that never logged in from there\n"
    "                        (default 50; 0: no limit)\n"
    "  --failure-window N    seconds the count of failures runs for (default 60)\n"
    "  --trusted-proxy ADDR  a load balancer: requests from ADDR carry the client address\n"
    "                        as the last entry of X-Forwarded-For\n"
    "  --log FILE            request log file, '-' for standard output (default), or 'none'\n"
    "  --rendezvous ADDR:PORT\n"
    "                        UDP address of the rendezvous of calls across routers\n"
    "                        (default 0.0.0.0:3478; port 0 picks one), or 'off'\n"
    "  --rendezvous-advertise ADDR:PORT\n"
    "                        rendezvous address told to clients (default: the bound address,\n"
    "                        or with 0.0.0.0 the address a client's heartbeat came in on)\n"
    "  --turn turn:HOST:PORT TURN relay (coturn) whose credentials the call page hands out;\n"
    "                        a host name is looked up once at the start\n"
    "  --turn-secret-file FILE\n"
    "                        file holding the relay's static-auth-secret (needed with --turn)\n"
    "  --turn-ttl SECONDS    how long relay credentials are good (default 14400: a relayed\n"
    "                        call longer than this loses its relay)\n"
    "  --help                show this help and exit\n"
    "  --version             show the version and exit\n";

namespace {

bool ParseCount(const std::string& text, long low, long high, long* out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < low || v > high) {
        return false;
    }
    *out = v;
    return true;
}

// Refuses an option's value with the program's own words.
[[noreturn]] void Refuse(const std::string& message) {
    throw CLI::ValidationError(message);
}

// "HOST:PORT" of a listener, port 0 included; false for anything else.
bool SplitListen(const std::string& listen, std::string* host, int* port) {
    std::string::size_type colon = listen.rfind(':');
    long value = -1;
    if (colon == std::string::npos || colon == 0 ||
        !ParseCount(listen.substr(colon + 1), 0, 65535, &value)) {
        return false;
    }
    *host = listen.substr(0, colon);
    *port = static_cast<int>(value);
    return true;
}

void SetListen(ServiceOptions* o, const std::string& listen) {
    if (listen == "off") {
        o->plainOn = false;
        return;
    }
    if (!SplitListen(listen, &o->host, &o->port)) {
        Refuse("--listen takes HOST:PORT, for example 127.0.0.1:8080");
    }
    o->plainOn = true;
    o->listen = listen;
}

void SetTlsListen(ServiceOptions* o, const std::string& listen) {
    if (!SplitListen(listen, &o->tlsHost, &o->tlsPort)) {
        Refuse("--tls-listen takes HOST:PORT, for example 0.0.0.0:8443");
    }
    o->tlsListen = listen;
}

// A "host:port" whose host is a name or a dotted address and whose port is 1 to 65535 (0 too
// when zeroPort); host and port go to the out parameters.
bool SplitHostPort(const std::string& text, bool zeroPort, std::string* host, long* port) {
    std::string::size_type colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon > 253 ||
        !ParseCount(text.substr(colon + 1), zeroPort ? 0 : 1, 65535, port)) {
        return false;
    }
    *host = text.substr(0, colon);
    for (char c : *host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

void SetRendezvous(ServiceOptions* o, const std::string& value) {
    o->rendezvousGiven = true;
    if (value == "off") {
        o->rendezvousOn = false;
        return;
    }
    std::string host;
    long port = 0;
    in_addr a{};
    if (!SplitHostPort(value, true, &host, &port) || inet_pton(AF_INET, host.c_str(), &a) != 1) {
        Refuse("--rendezvous takes ADDR:PORT with a dotted IPv4 address, or off");
    }
    o->rendezvousOn = true;
    o->rendezvousHost = host;
    o->rendezvousPort = static_cast<int>(port);
}

void SetRendezvousAdvertise(ServiceOptions* o, const std::string& value) {
    std::string host;
    long port = 0;
    in_addr a{};
    if (!SplitHostPort(value, false, &host, &port) || inet_pton(AF_INET, host.c_str(), &a) != 1) {
        Refuse(
            "--rendezvous-advertise takes ADDR:PORT with a dotted IPv4 address, for example "
            "198.51.100.4:3478");
    }
    o->rendezvousAdvertise = value;
}

void SetTurn(ServiceOptions* o, const std::string& value) {
    const std::string scheme = "turn:";
    std::string host;
    long port = 0;
    if (value.rfind(scheme, 0) != 0 ||
        !SplitHostPort(value.substr(scheme.size()), false, &host, &port)) {
        Refuse("--turn takes turn:HOST:PORT, for example turn:198.51.100.4:3478");
    }
    o->turn = value.substr(scheme.size());
}

void SetPagePath(ServiceOptions* o, const std::string& path) {
    if (path.empty() || path[0] != '/' || path.find_first_of(" \t\r\n\\?#") != std::string::npos) {
        Refuse("--page-path takes a path that begins with /, for example /zorvo");
    }
    o->pagePath = path;
}

void SetHashCost(ServiceOptions* o, const std::string& level) {
    if (level == "interactive") {
        o->hashCost = HashCost::Interactive;
    } else if (level == "moderate") {
        o->hashCost = HashCost::Moderate;
    } else if (level == "min") {
        o->hashCost = HashCost::Min;
    } else {
        Refuse("--hash-cost takes interactive, moderate or min");
    }
}

// An option with one value, handled by set; given twice, the last one counts.
void Add(CLI::App& app, const char* name, std::function<void(const std::string&)> set) {
    app.add_option_function<std::string>(name, std::move(set))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// An option that takes a whole number from low to high; refusal is the line for anything else.
void AddCount(CLI::App& app, const char* name, long low, long high, long* target,
              const char* refusal) {
    Add(app, name, [=](const std::string& v) {
        if (!ParseCount(v, low, high, target)) {
            Refuse(refusal);
        }
    });
}

// The options of the database and of the throttle of password guesses.
void DescribeDatabase(CLI::App& app, ServiceOptions* o) {
    AddCount(app, "--db-connections", 1, 256, &o->dbConnections,
             "--db-connections takes a number from 1 to 256");
    AddCount(app, "--max-failures", 0, 1000000, &o->maxFailures,
             "--max-failures takes a number from 0 to 1000000");
    AddCount(app, "--max-name-failures", 0, 1000000, &o->maxNameFailures,
             "--max-name-failures takes a number from 0 to 1000000");
    AddCount(app, "--max-address-names", 0, 1000000, &o->maxAddressNames,
             "--max-address-names takes a number from 0 to 1000000");
    AddCount(app, "--failure-window", 1, 86400, &o->failureWindow,
             "--failure-window takes a number of seconds from 1 to 86400");
    Add(app, "--trusted-proxy", [o](const std::string& v) { o->trustedProxy = v; });
}

// The options of the HTTPS listener.
void DescribeTls(CLI::App& app, ServiceOptions* o) {
    Add(app, "--tls-listen", [o](const std::string& v) { SetTlsListen(o, v); });
    Add(app, "--tls-cert", [o](const std::string& v) { o->tlsCert = v; });
    Add(app, "--tls-key", [o](const std::string& v) { o->tlsKey = v; });
    Add(app, "--state-dir", [o](const std::string& v) { o->stateDir = v; });
}

// The options of the rendezvous and of the relay.
void DescribeRendezvous(CLI::App& app, ServiceOptions* o) {
    Add(app, "--rendezvous", [o](const std::string& v) { SetRendezvous(o, v); });
    Add(app, "--rendezvous-advertise", [o](const std::string& v) { SetRendezvousAdvertise(o, v); });
    Add(app, "--turn", [o](const std::string& v) { SetTurn(o, v); });
    Add(app, "--turn-secret-file", [o](const std::string& v) { o->turnSecretFile = v; });
    AddCount(app, "--turn-ttl", 60, 86400, &o->turnSeconds,
             "--turn-ttl takes a number of seconds from 60 to 86400");
}

void Describe(CLI::App& app, ServiceOptions* o) {
    // Help and version answer as soon as they are met, before any value is judged.
    app.set_help_flag();
    app.add_flag_callback("-h,--help", [] { throw CLI::CallForHelp(); })->trigger_on_parse();
    app.add_flag_callback("--version", [] { throw CLI::CallForVersion(); })->trigger_on_parse();
    app.allow_extras();
    Add(app, "--listen", [o](const std::string& v) { SetListen(o, v); });
    Add(app, "--db", [o](const std::string& v) { o->db = v; });
    Add(app, "--advertise", [o](const std::string& v) { o->advertise = v; });
    Add(app, "--page-path", [o](const std::string& v) { SetPagePath(o, v); });
    Add(app, "--log", [o](const std::string& v) { o->logFile = v; });
    AddCount(app, "--online-seconds", 1, 86400, &o->onlineSeconds,
             "--online-seconds takes a number from 1 to 86400");
    AddCount(app, "--threads", 1, 1024, &o->threads, "--threads takes a number from 1 to 1024");
    Add(app, "--hash-cost", [o](const std::string& v) { SetHashCost(o, v); });
    DescribeDatabase(app, o);
    DescribeTls(app, o);
    DescribeRendezvous(app, o);
}

// What is wrong with the listeners asked for, or "".
std::string ListenerProblem(const ServiceOptions& o) {
    if (!o.plainOn && o.tlsListen.empty()) {
        return "--listen off needs --tls-listen: the service needs a listener";
    }
    if (o.tlsCert.empty() != o.tlsKey.empty()) {
        return "--tls-cert and --tls-key go together";
    }
    if (!o.tlsCert.empty() && o.tlsListen.empty()) {
        return "--tls-cert and --tls-key need --tls-listen";
    }
    return "";
}

ServiceCommand Failed(std::string error) {
    ServiceCommand c;
    c.action = ServiceCommand::Action::Error;
    c.error = std::move(error);
    return c;
}

}  // namespace

ServiceCommand ParseServiceOptions(int argc, const char* const* argv) {
    ServiceCommand command;
    CLI::App app("zorvo-directory", "zorvo-directory");
    Describe(app, &command.options);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        command.action = ServiceCommand::Action::Help;
        return command;
    } catch (const CLI::CallForVersion&) {
        command.action = ServiceCommand::Action::Version;
        return command;
    } catch (const CLI::ArgumentMismatch& e) {
        // The message begins with the option's name: "--db: 1 required TEXT missing".
        std::string what = e.what();
        return Failed("option " + what.substr(0, what.find(':')) + " needs a value (see --help)");
    } catch (const CLI::ParseError& e) {
        return Failed(e.what());
    }
    std::vector<std::string> extra = app.remaining();
    if (!extra.empty()) {
        return Failed("unknown option " + extra.front() + " (see --help)");
    }
    if (!command.options.turn.empty() && command.options.turnSecretFile.empty()) {
        return Failed("--turn needs --turn-secret-file with the relay's static-auth-secret");
    }
    std::string problem = ListenerProblem(command.options);
    if (!problem.empty()) {
        return Failed(problem);
    }
    command.action = ServiceCommand::Action::Run;
    return command;
}
