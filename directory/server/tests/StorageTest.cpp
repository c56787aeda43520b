// How the service names its database, and what the PostgreSQL backend does that the page tests
// do not show: several processes starting at once, a newer schema, a server that goes away,
// a call report racing between two processes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "directory/server/Database.h"
#include "directory/server/Directory.h"
#include "directory/server/PageSupport.h"
#include "directory/server/PostgresStorage.h"
#include "directory/server/SqliteStorage.h"
#include "directory/server/tests/TestDatabase.h"

namespace {

TEST(DatabaseNames, APasswordNeverShows) {
    EXPECT_EQ(ShownDatabase("postgresql://zorvo:s3cret@db.example:5432/dir"),
              "postgresql://zorvo:***@db.example:5432/dir");
    EXPECT_EQ(ShownDatabase("postgres://u:p%40ss@host/d?sslmode=require"),
              "postgres://u:***@host/d?sslmode=require");
    EXPECT_EQ(ShownDatabase("postgresql://host/d?user=u&password=pw&sslmode=disable"),
              "postgresql://host/d?user=u&password=***&sslmode=disable");
    EXPECT_EQ(ShownDatabase("cannot open postgressql://u:hidden@h/d: No such file"),
              "cannot open postgressql://u:***@h/d: No such file");
    EXPECT_EQ(ShownDatabase("postgresql:/zorvo:pw@127.0.0.1/zorvo"),
              "postgresql:/zorvo:***@127.0.0.1/zorvo");
    // Without a password nothing changes.
    EXPECT_EQ(ShownDatabase("postgresql://u@h:5/d"), "postgresql://u@h:5/d");
    EXPECT_EQ(ShownDatabase("/var/lib/zorvo/directory.db"), "/var/lib/zorvo/directory.db");
    EXPECT_TRUE(IsPostgresUri("PostgreSQL://h/d"));
    EXPECT_TRUE(IsPostgresUri("postgres://h/d"));
    EXPECT_FALSE(IsPostgresUri("./postgres://h/d"));
}

TEST(NameRule, NamesAreWellFormedUtf8) {
    EXPECT_TRUE(IsUtf8("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
    EXPECT_FALSE(IsUtf8("caf\xE9"));           // Latin-1
    EXPECT_FALSE(IsUtf8("\xC0\xAF"));          // an overlong slash
    EXPECT_FALSE(IsUtf8("\xED\xA0\x80"));      // a surrogate
    EXPECT_FALSE(IsUtf8("\xF4\x90\x80\x80"));  // past U+10FFFF
    EXPECT_FALSE(IsUtf8("\xE2\x82"));          // cut short
    std::string out;
    EXPECT_FALSE(Directory::NormalizeName("caf\xE9", &out));
    EXPECT_TRUE(Directory::NormalizeName("Caf\xC3\xA9", &out));
    EXPECT_EQ(out, "caf\xC3\xA9");
}

TEST(NumbersAndAddresses, AnAddressWithANulByteIsRefused) {
    std::string a;
    EXPECT_FALSE(Directory::NormalizeAddress(std::string("198.18.0.9\0", 11), &a));
    EXPECT_FALSE(Directory::NormalizeAddress(std::string("1.2.3.4\0evil", 12), &a));
    EXPECT_TRUE(Directory::NormalizeAddress("198.18.0.9", &a));
}

// A directory over an in-memory database whose client addresses the test gives.
struct ProxyFixture {
    std::unique_ptr<SqliteStorage> store;
    std::unique_ptr<Directory> dir;

    explicit ProxyFixture(const std::string& proxy) {
        std::string error;
        store = SqliteStorage::Open(":memory:", &error);
        DirectoryOptions o;
        o.hashCost = HashCost::Min;
        o.trustedProxy = proxy;
        o.failureLimit = 2;
        dir = std::make_unique<Directory>(*store, o);
        HttpRequest r;
        r.method = "GET";
        r.target = "/register.asp?User=amy&Pass=pw";
        dir->Handle(r);
    }
    int Login(const std::string& pass, const std::string& peer, const std::string& forwarded) {
        HttpRequest r;
        r.method = "GET";
        r.target = "/logmein.asp?User=amy&Pass=" + pass + "&IPAddr=LAN";
        r.peer = peer;
        r.forwardedFor = forwarded;
        return dir->Handle(r).status;
    }
};

TEST(ClientAddress, BehindTheTrustedBalancerEachClientCountsOnItsOwn) {
    ProxyFixture f("10.0.0.2");
    // Two failures from 198.18.0.1 through the balancer close the gate of amy at that client
    // only.
    EXPECT_EQ(f.Login("x", "10.0.0.2", "203.0.113.9, 198.18.0.1"), 403);
    EXPECT_EQ(f.Login("x", "10.0.0.2", "198.18.0.1"), 403);
    HttpRequest amy;
    amy.method = "GET";
    amy.target = "/logmein.asp?User=amy&Pass=pw&IPAddr=LAN";
    amy.peer = "10.0.0.2";
    amy.forwardedFor = "198.18.0.1";
    EXPECT_EQ(f.dir->Handle(amy).status, 429);
    amy.forwardedFor = "198.18.0.2";
    EXPECT_EQ(f.dir->Handle(amy).status, 200);
    // A header from anyone else is not believed: the peer's own address counts.
    amy.peer = "192.0.2.50";
    amy.forwardedFor = "198.18.0.1";
    EXPECT_EQ(f.dir->Handle(amy).status, 200);
}

// A PostgreSQL database of its own for one test.
class PostgresStorageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(m_database.Create(Backend::Postgres, "pg", &error)) << error;
    }
    std::unique_ptr<PostgresStorage> Open(std::string* error) {
        return PostgresStorage::Open(m_database.db(), 2, error);
    }

    TestDatabase m_database;
};

TEST_F(PostgresStorageTest, ProcessesStartingTogetherOnAnEmptyDatabaseAllGetOneSchema) {
    constexpr int kStarts = 6;
    std::atomic<int> opened{0};
    std::vector<std::string> errors(kStarts);
    std::vector<std::thread> starts;
    for (int i = 0; i < kStarts; ++i) {
        starts.emplace_back([&, i] {
            if (Open(&errors[i])) {
                ++opened;
            }
        });
    }
    for (std::thread& t : starts) {
        t.join();
    }
    EXPECT_EQ(opened.load(), kStarts) << errors[0] << errors[1];
    EXPECT_EQ(m_database.Query("SELECT count(*) FROM zorvo_schema"), "1");
    EXPECT_EQ(m_database.Query("SELECT relpersistence FROM pg_class WHERE relname = 'presence'"),
              "u");
}

TEST_F(PostgresStorageTest, ASchemaOfANewerProgramIsRefused) {
    std::string error;
    ASSERT_TRUE(Open(&error)) << error;
    EXPECT_EQ(m_database.Query("UPDATE zorvo_schema SET version = 99 RETURNING version"), "99");
    EXPECT_FALSE(Open(&error));
    EXPECT_NE(error.find("newer zorvo-directory (schema 99)"), std::string::npos) << error;
    const std::string& uri = m_database.db();
    size_t from = uri.find("zorvo:") + 6;
    std::string password = uri.substr(from, uri.find('@') - from);
    ASSERT_GT(password.size(), 8u);
    EXPECT_EQ(error.find(password), std::string::npos) << error;
}

TEST_F(PostgresStorageTest, AnOpeningReportRacingOnTwoProcessesGetsOneRecord) {
    std::string error;
    auto first = Open(&error);
    auto second = Open(&error);
    ASSERT_TRUE(first && second) << error;
    ASSERT_EQ(first->CreateAccount("alice", "h", 100), StoreResult::Ok);
    for (int round = 0; round < 10; ++round) {
        int64_t ids[2] = {0, 0};
        StoreResult results[2];
        Storage* stores[2] = {first.get(), second.get()};
        std::vector<std::thread> racers;
        for (int i = 0; i < 2; ++i) {
            racers.emplace_back([&, i] {
                results[i] = stores[i]->OpenCall("alice", "bob" + std::to_string(round), 0, 0,
                                                 1000 + round * 100, 10, &ids[i]);
            });
        }
        for (std::thread& t : racers) {
            t.join();
        }
        EXPECT_EQ(results[0], StoreResult::Ok);
        EXPECT_EQ(results[1], StoreResult::Ok);
        EXPECT_EQ(ids[0], ids[1]) << "round " << round;
    }
    EXPECT_EQ(m_database.Query("SELECT count(*) FROM calls"), "10");
    int64_t id = 0;
    EXPECT_EQ(first->OpenCall("nobody", "bob", 0, 0, 5000, 10, &id), StoreResult::NotFound);
}

TEST_F(PostgresStorageTest, HeartbeatsAndListsThatGoTogetherEachKeepTheirOwnGate) {
    std::string error;
    auto store = Open(&error);
    ASSERT_TRUE(store) << error;
    auto gate = [](const std::string& name, const std::string& address) {
        Gate g;
        g.name = name;
        g.address = address;
        g.since = 1000 - 60;
        g.pairLimit = 2;
        return g;
    };
    const Gate open = gate("good", "198.18.0.1");
    const Gate closed = gate("bad", "198.18.0.2");
    ASSERT_EQ(store->CountFailure(closed, 1000), StoreResult::Ok);
    ASSERT_EQ(store->CountFailure(closed, 1000), StoreResult::Ok);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                bool bad = (t + i) % 2 == 1;
                std::string name = bad ? "bad" : "good" + std::to_string(t);
                StoreResult r = store->SetOnline(name, "LAN", 1000 + i, bad ? closed : open);
                wrong += r == (bad ? StoreResult::Throttled : StoreResult::Ok) ? 0 : 1;
                std::vector<std::string> found;
                r = store->GetOnline({"good" + std::to_string(t), "bad"}, 900, bad ? closed : open,
                                     &found);
                bool right = bad ? r == StoreResult::Throttled && found.empty()
                                 : r == StoreResult::Ok && found.size() == 2 && found[0] == "LAN" &&
                                       found[1].empty();
                wrong += right ? 0 : 1;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(m_database.Query("SELECT count(*) FROM presence"), "12");
    EXPECT_EQ(m_database.Query("SELECT count(*) FROM presence WHERE name = 'bad'"), "0");
}

TEST(PostgresStorage, ADatabaseThatGoesAwayGivesClearRefusalsAndIsUsedAgainWhenItIsBack) {
    std::string error;
    auto server = testsupport::PostgresServer::StartPrivate(&error);
    ASSERT_TRUE(server) << error;
    std::string uri = server->NewDatabase(&error);
    ASSERT_FALSE(uri.empty()) << error;
    auto store = OpenDatabase(uri, 3, &error);
    ASSERT_TRUE(store) << error;
    DirectoryOptions o;
    o.hashCost = HashCost::Min;
    Directory dir(*store, o);
    auto get = [&](const std::string& target) {
        HttpRequest r;
        r.method = "GET";
        r.target = target;
        return dir.Handle(r);
    };
    ASSERT_EQ(get("/register.asp?User=alice&Pass=pw").status, 200);
    const std::string beat = "/zorvo\\iamup.asp?User=alice&Pass=pw&IPAddr=LAN";
    ASSERT_EQ(get(beat).body, "+OK");

    ASSERT_TRUE(server->Pause());
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        HttpReply r = get(beat);
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.body, "#ERR the directory is unavailable; try again later");
    }
    HttpReply list = get("/zorvo\\GetUserList.asp?User=alice&Pass=pw&buddy=alice");
    EXPECT_EQ(list.status, 503);
    EXPECT_EQ(list.body[0], '-');
    // Refused at once, not after a wait for the server.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    ASSERT_TRUE(server->Resume());
    std::string reply;
    for (int i = 0; i < 40 && reply != "+OK"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        reply = get(beat).body;
    }
    EXPECT_EQ(reply, "+OK");
    for (int i = 0; i < 6; ++i) {  // every connection of the pool is usable again
        std::this_thread::sleep_for(std::chrono::milliseconds(1100 / 6));
        EXPECT_EQ(get("/zorvo\\GetUserList.asp?User=alice&Pass=pw&buddy=alice").body,
                  "+OK alice LAN");
    }
}

}  // namespace
