#include "directory/server/Database.h"

#include "directory/server/PageSupport.h"
#include "directory/server/PostgresStorage.h"
#include "directory/server/SqliteStorage.h"

namespace {

// Replaces the value of every "password=" parameter with "***".
std::string HidePasswordParameters(std::string text) {
    const std::string key = "password=";
    size_t from = 0;
    for (;;) {
        size_t at = text.find(key, from);
        if (at == std::string::npos) {
            return text;
        }
        size_t value = at + key.size();
        size_t end = text.find_first_of("& \t", value);
        if (end == std::string::npos) {
            end = text.size();
        }
        text.replace(value, end - value, "***");
        from = value + 3;
    }
}

}  // namespace

bool IsPostgresUri(const std::string& db) {
    return StartsNoCase(db, "postgresql://") || StartsNoCase(db, "postgres://");
}

std::string ShownDatabase(const std::string& db) {
    // Every "scheme://user:password@host" in the text, whatever the scheme: a mistyped scheme
    // still carries a real password.
    std::string shown = db;
    size_t scheme = shown.find("://");
    while (scheme != std::string::npos) {
        size_t start = scheme + 3;
        size_t authorityEnd = shown.find_first_of("/?# \t", start);
        if (authorityEnd == std::string::npos) {
            authorityEnd = shown.size();
        }
        size_t at = shown.rfind('@', authorityEnd);
        size_t colon = shown.find(':', start);
        if (at != std::string::npos && at >= start && colon < at) {
            shown.replace(colon + 1, at - colon - 1, "***");
        }
        scheme = shown.find("://", start);
    }
    return HidePasswordParameters(shown);
}

std::unique_ptr<Storage> OpenDatabase(const std::string& db, int connections, std::string* error) {
    std::unique_ptr<Storage> storage;
    if (IsPostgresUri(db)) {
        storage = PostgresStorage::Open(db, connections, error);
    } else {
        storage = SqliteStorage::Open(db, error);
    }
    if (!storage) {
        // Whatever the backend put in its message, a password never shows.
        *error = ShownDatabase(*error);
    }
    return storage;
}
