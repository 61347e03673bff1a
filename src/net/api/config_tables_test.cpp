/*
 * Tests the configuration tables against real SQLite files in a temporary folder. A second
 * connection made by Peer plays another process of the product. Through it the tests check row
 * counts, the journal mode and the stored cipher text, and what happens while that peer holds a
 * write transaction. Each test initialises MultiInst first, since ConfigDatabasePath and so
 * OemTable depend on it.
 */
#include "net/api/config_tables.h"

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "app/multi_inst.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "sandbox_env.h"

namespace net {
namespace {

using config_table::ConfigTable;

class ConfigTablesTest : public ::testing::Test {
 protected:
  void SetUp() override { app::MultiInst::Instance().Init(L"Kestrun"); }

  // A second connection to the same file, as another process of the product would hold.
  static SQLite::Database Peer(const std::wstring& path) {
    // Opened without the create flag, so the file must already have been made by the table.
    return SQLite::Database(platform::HostPath(path).string(), SQLite::OPEN_READWRITE);
  }
  static int Rows(const std::wstring& path) {
    auto db = Peer(path);
    return db.execAndGet("SELECT COUNT(*) FROM configs").getInt();
  }

  // Each fixture gets a fresh temporary folder. "db" under it does not exist yet, which the
  // creation test relies on.
  std::wstring folder = platform::WindowsPathOf(testsupport::MakeTempDir("tables")) + L"\\db";
  std::wstring path = folder + L"\\Configs.db";
};

TEST_F(ConfigTablesTest, RowsOnARealFile) {
  // Each case acts on the table, then compares Get of its key with the expected row field by
  // field. Finally it counts the rows through a peer connection.
  const struct {
    const char* name;
    std::function<void(ConfigTable&)> act;
    std::string key;
    std::optional<ConfigRow> expected;
    int rows;
  } cases[] = {
      {"set then get", [](ConfigTable& t) { EXPECT_TRUE(t.Set({"k", "v", false, "j"})); }, "k", ConfigRow{"k", "v", false, "j"}, 1},
      {"second set replaces", [](ConfigTable& t) {
         EXPECT_TRUE(t.Set({"k", "one", false, ""}));
         EXPECT_TRUE(t.Set({"k", "two", false, ""}));
       }, "k", ConfigRow{"k", "two", false, ""}, 1},
      {"empty key", [](ConfigTable& t) { t.Set({"", "v", false, ""}); }, "", std::nullopt, 1},
      {"absent key", [](ConfigTable&) {}, "none", std::nullopt, 0},
      {"enciphered", [](ConfigTable& t) { EXPECT_TRUE(t.Set({"e", "v", true, R"({"secret":1})"})); }, "e",
       ConfigRow{"e", "v", true, R"({"secret":1})"}, 1},
      {"deleted", [](ConfigTable& t) {
         t.Set({"d", "v", false, ""});
         t.Delete("d");
         t.Delete("");
       }, "d", std::nullopt, 0},
      {"key text is data", [](ConfigTable& t) { EXPECT_TRUE(t.Set({"x' OR '1'='1", "v", false, ""})); }, "x' OR '1'='1",
       ConfigRow{"x' OR '1'='1", "v", false, ""}, 1},
  };
  // "empty key" stores one row that Get cannot find. "key text is data" shows that keys are bound,
  // not spliced into the SQL. "enciphered" checks that Get returns the plain json_data.
  for (const auto& c : cases) {
    // Removing the folder gives each case an empty database, so row counts do not add up across
    // cases.
    platform::RemoveAll(folder);
    {
      ConfigTable table(path);
      c.act(table);
      const auto row = table.Get(c.key);
      ASSERT_EQ(row.has_value(), c.expected.has_value()) << c.name;
      if (row) {
        EXPECT_EQ(row->key, c.expected->key) << c.name;
        EXPECT_EQ(row->value, c.expected->value) << c.name;
        EXPECT_EQ(row->encrypt, c.expected->encrypt) << c.name;
        EXPECT_EQ(row->json_data, c.expected->json_data) << c.name;
      }
    }
    // Counted after the block has closed the table, through a separate connection, so only what
    // reached the file is seen.
    EXPECT_EQ(Rows(path), c.rows) << c.name;
  }
}

TEST_F(ConfigTablesTest, OpeningCreatesTheFolderKeepsRowsAndSetsWal) {
  ASSERT_FALSE(platform::PathExists(folder));
  {
    ConfigTable table(path);
    // encrypt is set so that the peer below can see the stored text differs from the plain
    // json_data.
    ASSERT_TRUE(table.Set({"kept", "1", true, "cipher me"}));
  }
  // Reopening shows the row survived closing and is deciphered on read.
  ConfigTable again(path);
  ASSERT_TRUE(again.Get("kept"));
  EXPECT_EQ(again.Get("kept")->json_data, "cipher me");
  auto peer = Peer(path);
  EXPECT_EQ(peer.execAndGet("PRAGMA journal_mode").getString(), "wal");
  const std::string stored = peer.execAndGet("SELECT json_data FROM configs WHERE key='kept'").getString();
  EXPECT_NE(stored, "cipher me");
  // The stored text must consist only of Base64 characters.
  EXPECT_EQ(stored.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="), std::string::npos);
}

TEST_F(ConfigTablesTest, AWriterElsewhereMakesWritesFailAtOnce) {
  ConfigTable table(path);
  ASSERT_TRUE(table.Set({"k", "before", false, ""}));
  {
    auto peer = Peer(path);
    // The peer's open transaction with an insert holds the file's write lock until the block ends.
    SQLite::Transaction hold(peer);
    peer.exec("INSERT INTO configs (key,value,encrypt,json_data) VALUES ('peer','x',0,'')");
    const auto start = std::chrono::steady_clock::now();
    // Set fails at once because the connection has no busy wait; Delete swallows the same error.
    EXPECT_FALSE(table.Set({"k", "after", false, ""}));
    table.Delete("k");
    // No busy wait: a busy time-out of even 1 s would cost both calls their whole time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    // Readers are not blocked by the writer in WAL mode.
    ASSERT_TRUE(table.Get("k"));
    EXPECT_EQ(table.Get("k")->value, "before");
  }  // the peer's transaction rolls back
  // After the rollback the lock is gone and the same write succeeds.
  EXPECT_TRUE(table.Set({"k", "after", false, ""}));
}

TEST_F(ConfigTablesTest, AFileThatCannotBeOpenedLeavesTheTableAbsent) {
  // A file in place of the db folder makes opening fail: the constructor throws and TryOpenTable
  // turns that into null.
  ASSERT_TRUE(platform::WriteFileBytes(folder, "a file where the folder should be"));
  EXPECT_THROW(ConfigTable table(path), SQLite::Exception);
  EXPECT_EQ(TryOpenTable<ConfigTable>(path), nullptr);
}

TEST_F(ConfigTablesTest, CachedComponentLists) {
  oem::OemTable table;
  // A size above INT32_MAX checks that a 64-bit size survives the round trip.
  const data::ClientUpdateInfo list{
      .version = "3.1", .components = {{.size = 4000000000, .type = ComponentType::kStoreClient, .name = "store",
                                        .url = "https://127.0.0.1/store.7z", .md5 = "AB", .version = "3.1.0"}}};
  table.PutClientUpdateInfo(7, list);
  const auto row = table.Get("oem.channel.client_update_info.7");
  ASSERT_TRUE(row);
  // The cached text has its keys sorted and no exp_id, since to_json adds exp_id only when it is
  // set.
  EXPECT_EQ(row->value,
            R"({"components":[{"md5":"AB","name":"store","size":4000000000,"type":1,"url":"https://127.0.0.1/store.7z",)"
            R"("version":"3.1.0"}],"version":"3.1"})");
  const auto back = table.GetClientUpdateInfo(7);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->exp_id);
  EXPECT_EQ(back->components.at(0).size, 4000000000);
  // Channel 8 has no row, so it reads as absent.
  EXPECT_FALSE(table.GetClientUpdateInfo(8));

  // Each text is read through the table and through the static parser. Bad JSON, missing
  // components, a ".." name refused by HasSafeComponentNames and a size of -1e300 all read as
  // absent. An empty components list is accepted here, unlike in RequestClientUpdateInfo.
  const struct {
    const char* text;
    bool readable;
  } stored[] = {
      {"not json", false},
      {R"({"version":"1"})", false},
      {R"({"version":"1","exp_id":"e","components":[]})", true},
      {R"({"version":"1","components":[{"size":1,"type":0,"name":"..","url":"u","md5":"m","version":"v"}]})", false},
      {R"({"version":"1","components":[{"size":-1e300,"type":0,"name":"a","url":"u","md5":"m","version":"v"}]})", false},
  };
  for (const auto& c : stored) {
    ASSERT_TRUE(table.Set({"oem.channel.client_update_info.9", c.text, false, ""}));
    EXPECT_EQ(table.GetClientUpdateInfo(9).has_value(), c.readable) << c.text;
    EXPECT_EQ(oem::OemTable::ParseClientUpdateInfo(c.text).has_value(), c.readable) << c.text;
  }
  // The table made its file at the path ConfigDatabasePath gives for this run.
  EXPECT_TRUE(platform::PathExists(ConfigDatabasePath(L"OTable.db")));
}

}  // namespace
}  // namespace net
