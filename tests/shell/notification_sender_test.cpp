/*
 * Tests NotificationSender, which hands each notification to a NotificationService on a single
 * worker thread of its own. It starts the service once and shows notifications in the order send
 * was called. It escapes the body for markup only when the service reports that it reads body
 * markup.
 */
#include "shell/notification_sender.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "test_support/sandbox.hpp"

namespace quillbrook::shell {
namespace {

// A server that records what it was given, and on which threads.
struct Recorded {
  std::mutex mutex;
  int starts = 0;
  std::vector<std::pair<std::string, std::string>> shown;
  std::set<std::thread::id> threads;
};

// Records starts and shown notifications under the shared mutex; `markup` sets what
// reads_body_markup reports.
class RecordingService final : public NotificationService {
 public:
  RecordingService(Recorded& recorded, bool markup) : recorded_(recorded), markup_(markup) {}
  void start() override {
    std::lock_guard lock(recorded_.mutex);
    ++recorded_.starts;
  }
  bool reads_body_markup() override { return markup_; }
  void show(const std::string& title, const std::string& body) override {
    std::lock_guard lock(recorded_.mutex);
    recorded_.shown.emplace_back(title, body);
    recorded_.threads.insert(std::this_thread::get_id());
  }

 private:
  Recorded& recorded_;
  bool markup_;
};

TEST(NotificationSenderTest, OneThreadSetUpOnceShowsThemInOrderEscapedForMarkup) {
  for (const bool markup : {true, false}) {
    SCOPED_TRACE(markup);
    Recorded recorded;
    NotificationSender sender(std::make_unique<RecordingService>(recorded, markup));
    // From several threads one after another, as ticks and the page would.
    for (int i = 0; i < 20; ++i) {
      // Each thread is joined before the next starts, so the send order is fixed and the recorded
      // order can be checked.
      std::thread([&, i] {
        sender.send("Download complete", "Tom & Jerry <b>" + std::to_string(i));
      }).join();
    }
    ASSERT_TRUE(testing::wait_for([&] {
      std::lock_guard lock(recorded.mutex);
      return recorded.shown.size() == 20;
    }));
    std::lock_guard lock(recorded.mutex);
    EXPECT_EQ(recorded.starts, 1);
    EXPECT_EQ(recorded.threads.size(), 1u);
    // The single showing thread is the sender's worker, not the test's own.
    EXPECT_NE(*recorded.threads.begin(), std::this_thread::get_id());
    for (int i = 0; i < 20; ++i) {
      const std::string body = markup ? "Tom &amp; Jerry &lt;b&gt;" + std::to_string(i)
                                      : "Tom & Jerry <b>" + std::to_string(i);
      EXPECT_EQ(recorded.shown[i], std::make_pair(std::string("Download complete"), body));
    }
  }
}

TEST(NotificationSenderTest, EscapesWhatMarkupReads) {
  // &, <, > and both quote characters become entities.
  EXPECT_EQ(escape_markup("a & b <i>'x'</i> \"y\""),
            "a &amp; b &lt;i&gt;&apos;x&apos;&lt;/i&gt; &quot;y&quot;");
  // Bytes outside ASCII pass through unchanged.
  EXPECT_EQ(escape_markup("plain \xc3\xa9"), "plain \xc3\xa9");
}

}  // namespace
}  // namespace quillbrook::shell
