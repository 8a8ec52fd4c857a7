// Many keys deleted at once: the selected rows, or every key under a prefix,
// sent as Multi-Object Deletes of at most 1000 keys from a worker, which a
// cancel stops after the request in flight.
#include "WindowHarness.h"
#include "support/RawRequest.h"
#include "support/ScriptedServer.h"
#include "ui/Dialogs.h"

#include <QCheckBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// The query's pairs, decoded.
std::map<std::string, std::string> queryOf(const std::string& target) {
    std::map<std::string, std::string> pairs;
    const std::size_t question = target.find('?');
    if (question == std::string::npos)
        return pairs;
    const std::string query = target.substr(question + 1);
    for (std::size_t start = 0; start <= query.size();) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string pair = query.substr(start, end - start);
        const std::size_t equals = pair.find('=');
        pairs[percentDecoded(pair.substr(0, equals))] = equals == std::string::npos ? "" : percentDecoded(pair.substr(equals + 1));
        start = end + 1;
    }
    return pairs;
}

// The keys a <Delete> document names (the tests' keys hold no markup).
std::vector<std::string> keysOf(const std::string& body) {
    std::vector<std::string> keys;
    for (std::size_t at = body.find("<Key>"); at != std::string::npos; at = body.find("<Key>", at)) {
        at += 5;
        keys.push_back(body.substr(at, body.find("</Key>", at) - at));
    }
    return keys;
}

// A bucket "b" of a loopback store, one request a connection: listings of 1000
// keys a page (with prefix= and marker=), Multi-Object Deletes that refuse the
// keys a test names, and one POST that can be held until the test lets it go.
class BucketServer {
public:
    explicit BucketServer(const std::vector<std::string>& keys) : m_keys(keys.begin(), keys.end()) {
        m_server = std::make_unique<ScriptedServer>([this](ScriptedServer::Connection& connection) {
            const RawRequest request = parsedRequest(connection.readRequest());
            connection.send(respond(request, connection));
            connection.close();
        });
    }

    std::uint16_t port() const { return m_server->port(); }
    std::set<std::string> keys() const {
        std::lock_guard lock(m_mutex);
        return m_keys;
    }
    // The number of keys each Multi-Object Delete named, in arrival order.
    std::vector<std::size_t> batches() const {
        std::lock_guard lock(m_mutex);
        return m_batches;
    }
    std::vector<std::string> listings() const {
        std::lock_guard lock(m_mutex);
        return m_listings;
    }
    void refuse(const std::string& key) {
        std::lock_guard lock(m_mutex);
        m_refused.insert(key);
    }
    // The POST of that number (1 the first) waits, once read, until release.
    void hold(std::size_t batch) {
        std::lock_guard lock(m_mutex);
        m_hold = batch;
    }
    bool holding() const {
        std::lock_guard lock(m_mutex);
        return m_holding;
    }
    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
    }

private:
    std::string respond(const RawRequest& request, ScriptedServer::Connection& connection) {
        std::unique_lock lock(m_mutex);
        const std::map<std::string, std::string> query = queryOf(request.target);
        if (request.verb == "GET") {
            m_listings.push_back(request.target);
            const std::string& prefix = query.count("prefix") ? query.at("prefix") : std::string();
            const std::string& marker = query.count("marker") ? query.at("marker") : std::string();
            std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult "
                               "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>b</Name>";
            std::size_t count = 0;
            bool truncated = false;
            for (auto it = m_keys.upper_bound(marker); it != m_keys.end(); ++it) {
                if (it->rfind(prefix, 0) != 0)
                    continue;
                if (count == 1000) {
                    truncated = true;
                    break;
                }
                body += "<Contents><Key>" + *it + "</Key></Contents>";
                ++count;
            }
            body += std::string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated></ListBucketResult>";
            return httpResponse(200, "OK", body);
        }
        if (request.verb == "POST" && query.count("delete")) {
            const std::vector<std::string> keys = keysOf(request.body);
            m_batches.push_back(keys.size());
            if (m_batches.size() == m_hold) {
                m_holding = true;
                while (!m_released && !connection.stopping())
                    m_changed.wait_for(lock, std::chrono::milliseconds(50));
                m_holding = false;
            }
            std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DeleteResult "
                               "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
            for (const std::string& key : keys) {
                if (m_refused.count(key))
                    body += "<Error><Key>" + key +
                            "</Key><Code>AccessDenied</Code><Message>Access "
                            "Denied</Message></Error>";
                else
                    m_keys.erase(key);
            }
            return httpResponse(200, "OK", body + "</DeleteResult>");
        }
        if (request.verb == "DELETE") {
            m_keys.erase(percentDecoded(request.target.substr(request.target.find('/', 1) + 1)));
            return "HTTP/1.0 204 No Content\r\n\r\n";
        }
        return httpResponse(400, "Bad Request", "<Error><Code>InvalidRequest</Code></Error>");
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::set<std::string> m_keys;
    std::set<std::string> m_refused;
    std::vector<std::size_t> m_batches;
    std::vector<std::string> m_listings;
    std::size_t m_hold = 0;
    bool m_holding = false;
    bool m_released = false;
    std::unique_ptr<ScriptedServer> m_server; // last: its threads stop before the state goes
};

std::vector<std::string> numberedKeys(const std::string& prefix, int count) {
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "k%04d", i);
        keys.push_back(prefix + name);
    }
    return keys;
}

class DeleteSetTest : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& keys) {
        server = std::make_unique<BucketServer>(keys);
        harness = WindowHarness::shownOn(server->port());
        harness->control<QCheckBox>("chkUsePrefix")->setChecked(false);
        harness->control<QLineEdit>("EbBucketName")->setText(QStringLiteral("b"));
    }
    void listItems() {
        harness->click("btnListBucket");
        EXPECT_EVENTUALLY(harness->idle());
    }
    QListView* list() const { return harness->control<QListView>("lstItems"); }
    int rows() const { return list()->model()->rowCount(); }
    QString row(int at) const { return list()->model()->index(at, 0).data().toString(); }
    void selectRows(int first, int last) {
        list()->selectionModel()->select(
            QItemSelection(list()->model()->index(first, 0), list()->model()->index(last, 0)),
            QItemSelectionModel::Select);
    }
    QString message() const { return harness->control<QLabel>("lbMessage")->text(); }
    QString memo() const { return harness->control<QPlainTextEdit>("Memo1")->toPlainText(); }
    QString page() const { return harness->control<QTabWidget>("PageControl1")->currentWidget()->objectName(); }
    QString lastBox() const { return TMessageBox::shown().empty() ? QString() : TMessageBox::shown().back().text; }

    std::unique_ptr<BucketServer> server;
    std::unique_ptr<WindowHarness> harness;
};

TEST_F(DeleteSetTest, SelectedRowsGoInBatchesOfOneThousandAndLeaveTheList) {
    start(numberedKeys("", 2502));
    listItems();
    ASSERT_EQ(rows(), 2502);
    // All but the first and the last.
    selectRows(1, 2500);
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    harness->click("btnDeleteBucketItem");
    EXPECT_EQ(lastBox(), QStringLiteral("Delete 2,500 items from bucket?"));
    EXPECT_EVENTUALLY(harness->idle());

    EXPECT_EQ(server->batches(), (std::vector<std::size_t>{1000, 1000, 500}));
    EXPECT_EQ(server->keys(), (std::set<std::string>{"k0000", "k2501"}));
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(row(0), QStringLiteral("k0000"));
    EXPECT_EQ(row(1), QStringLiteral("k2501"));
    EXPECT_EQ(message(), QStringLiteral("Deleted 2,500 items"));
}

TEST_F(DeleteSetTest, DecliningTheQuestionSendsNothing) {
    start(numberedKeys("", 3));
    listItems();
    QTest::keyClick(list(), Qt::Key_A, Qt::ControlModifier);
    TMessageBox::setNextAnswer(QMessageBox::Cancel);
    harness->click("btnDeleteBucketItem");
    EXPECT_EQ(lastBox(), QStringLiteral("Delete 3 items from bucket?"));
    EXPECT_TRUE(harness->idle());
    EXPECT_TRUE(server->batches().empty());
    EXPECT_EQ(rows(), 3);
}

TEST_F(DeleteSetTest, OneSelectedRowIsDeletedAsOneItemAsBefore) {
    start(numberedKeys("", 3));
    listItems();
    selectRows(1, 1);
    ASSERT_EQ(harness->control<QLineEdit>("ebObjectName")->text(), QStringLiteral("k0001"));
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    harness->click("btnDeleteBucketItem");
    EXPECT_EQ(lastBox(), QStringLiteral("This will delete the item: k0001. OK to continue?"));
    EXPECT_TRUE(server->batches().empty());
    EXPECT_EQ(server->keys(), (std::set<std::string>{"k0000", "k0002"}));
    EXPECT_EQ(message(), QString());
}

TEST_F(DeleteSetTest, KeysTheStoreKeepsAreListedWithTheirCodeAndStayInTheList) {
    start(numberedKeys("", 1200));
    server->refuse("k0007");
    server->refuse("k1100");
    listItems();
    QTest::keyClick(list(), Qt::Key_A, Qt::ControlModifier);
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    harness->click("btnDeleteBucketItem");
    EXPECT_EVENTUALLY(harness->idle());

    EXPECT_EQ(server->batches(), (std::vector<std::size_t>{1000, 200}));
    EXPECT_EQ(message(), QStringLiteral("Error"));
    EXPECT_EQ(page(), QStringLiteral("ErrorTab"));
    EXPECT_EQ(memo(), QStringLiteral("2 items could not be deleted:\nk0007: AccessDenied: Access Denied\n"
                                     "k1100: AccessDenied: Access Denied"));
    ASSERT_EQ(rows(), 2);
    EXPECT_EQ(row(0), QStringLiteral("k0007"));
    EXPECT_EQ(row(1), QStringLiteral("k1100"));
}

TEST_F(DeleteSetTest, ANameEndingInSlashDeletesEveryKeyUnderItAfterOneQuestion) {
    std::vector<std::string> keys = numberedKeys("photos/", 1500);
    keys.push_back("photos"); // no key under the prefix, though it starts alike
    keys.push_back("other/k");
    start(keys);
    harness->control<QLineEdit>("ebObjectName")->setText(QStringLiteral(" photos/ "));
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    harness->click("btnDeleteBucketItem");
    EXPECT_EVENTUALLY(harness->idle());

    EXPECT_EQ(lastBox(), QStringLiteral("Delete 1,500 items from bucket?"));
    EXPECT_EQ(server->listings(),
              (std::vector<std::string>{"/b?prefix=photos%2F", "/b?marker=photos%2Fk0999&prefix=photos%2F"}));
    EXPECT_EQ(server->batches(), (std::vector<std::size_t>{1000, 500}));
    EXPECT_EQ(server->keys(), (std::set<std::string>{"other/k", "photos"}));
    EXPECT_EQ(message(), QStringLiteral("Deleted 1,500 items"));
}

TEST_F(DeleteSetTest, APrefixWithoutKeysAsksNothing) {
    start({"a"});
    harness->control<QLineEdit>("ebObjectName")->setText(QStringLiteral("none/"));
    harness->click("btnDeleteBucketItem");
    EXPECT_EVENTUALLY(harness->idle());
    EXPECT_TRUE(TMessageBox::shown().empty());
    EXPECT_TRUE(server->batches().empty());
    EXPECT_EQ(message(), QStringLiteral("No items under none/"));
}

TEST_F(DeleteSetTest, CancelStopsAfterTheRequestInFlightAndSaysHowFarItGot) {
    start(numberedKeys("", 2500));
    server->hold(2);
    listItems();
    QTest::keyClick(list(), Qt::Key_A, Qt::ControlModifier);
    TMessageBox::setNextAnswer(QMessageBox::Ok);
    harness->click("btnDeleteBucketItem");
    // The window takes input while the set runs: the click reaches Cancel.
    EXPECT_EVENTUALLY(server->holding());
    EXPECT_EQ(message(), QStringLiteral("Deleted 1,000 of 2,500 items"));
    EXPECT_FALSE(harness->idle());
    harness->click("btnCancel");
    server->release();
    EXPECT_EVENTUALLY(harness->idle());

    EXPECT_EQ(server->batches(), (std::vector<std::size_t>{1000, 1000}));
    EXPECT_EQ(server->keys().size(), 500u);
    EXPECT_EQ(rows(), 500);
    EXPECT_EQ(row(0), QStringLiteral("k2000"));
    EXPECT_EQ(message(), QStringLiteral("Cancelled after 2,000 of 2,500 items"));
}

} // namespace
