#pragma once

#include <memory>
#include <string>

namespace testsupport {

// A real PostgreSQL server for tests (testsupport/postgres-server.sh does the work). The server
// of the test run is named by ZORVO_TEST_POSTGRES (a folder that CTest's fixture started); a
// test program started without it gets a server of its own, removed when the program ends.
class PostgresServer {
  public:
    // The server of the test run, or null with *error set when none can be had.
    static PostgresServer* Shared(std::string* error);
    // A server of the caller's own in a new folder (for tests that stop and start it).
    static std::unique_ptr<PostgresServer> StartPrivate(std::string* error);
    ~PostgresServer();

    // A new empty database owned by the test role; its connection URI.
    std::string NewDatabase(std::string* error);
    // The connection URI of an existing database of the test role.
    std::string Uri(const std::string& database) const;
    // Runs SQL as the superuser in database; the rows as psql prints them unaligned ("a|b"
    // lines). False when psql failed.
    bool Sql(const std::string& database, const std::string& sql, std::string* out);
    // Stops the server keeping its data, and starts it again (same port).
    bool Pause();
    bool Resume();

  private:
    PostgresServer(std::string dir, bool owned) : m_dir(std::move(dir)), m_owned(owned) {}
    bool Load(std::string* error);

    std::string m_dir;
    bool m_owned;
    std::string m_base;  // postgresql://zorvo:PASSWORD@127.0.0.1:PORT
};

// Runs a shell command; its exit status, and what it wrote on standard output into *out.
int RunCommand(const std::string& command, std::string* out);

}  // namespace testsupport
