/*
 * Fills one channel's database with made-up messages, repeatable for a given build and options.
 * GenerateChannel makes sure there is a local account, builds a channel row and hands over to
 * GenerateMessages. That first draws which message indices get planted terms, attachments and
 * mentions, then builds the messages in index order and inserts them in batches, one write
 * transaction per batch. The draws come from a single generator in sequence, so adding or moving
 * one changes the data after it.
 */
#include "bench/search_gen/search_gen.h"

#include "quorapp/client_backend/client_backend_internal.h"
#include "quorlib/util/idtext.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <set>

namespace quor::searchgen {
namespace {

constexpr uint64_t kDay = 86400000;
constexpr uint64_t kFirstDay = 19000;  // 2022-01-08

// Puts n into the first 8 bytes, lowest byte first, and leaves the tag in the other 24, so equal
// numbers under different tags stay different ids. IdOf(258, 'm') starts with the bytes 2, 1, 0.
Bytes IdOf(uint64_t n, char tag) {
  Bytes id(32, tag);
  for (int b = 0; b < 8; ++b) id[b] = static_cast<char>((n >> (8 * b)) & 0xff);
  return id;
}

// Word `rank` of the vocabulary: "w" and the rank in letters, never a planted term.
std::string Word(int rank) {
  std::string w = "w";
  do {
    // Base 26 with the lowest digit first: rank 0 gives "wa", 25 "wz" and 26 "wab".
    w += static_cast<char>('a' + rank % 26);
    rank /= 26;
  } while (rank > 0);
  return w;
}

// Draws ranks with probability proportional to 1 / (rank + 1).
class Zipf {
 public:
  explicit Zipf(int n) : cdf_(n) {
    double sum = 0;
    // Running sums, scaled below by the total: n = 3 ends as about 0.545, 0.818 and 1.
    for (int i = 0; i < n; ++i) cdf_[i] = sum += 1.0 / (i + 1);
    for (auto& c : cdf_) c /= sum;
  }
  int operator()(std::mt19937_64& rng) {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    // The first entry not below u is the rank, so 0.6 gives 1 in the example above. The last entry
    // is exactly 1, which keeps the result below n.
    return static_cast<int>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
  }

 private:
  std::vector<double> cdf_;
};

// `count` distinct message indices below n.
std::set<int> Pick(int n, int count, std::mt19937_64& rng) {
  std::vector<int> all(n);
  std::iota(all.begin(), all.end(), 0);
  // Shuffles the full range whatever the count, so changing a count does not shift the draws that
  // follow. A count above n picks all n.
  std::shuffle(all.begin(), all.end(), rng);
  return std::set<int>(all.begin(), all.begin() + std::min(count, n));
}

}  // namespace

Bytes LocalAccountId() { return IdOf(1, 'a'); }

Bytes AuthorId(int i, int authors) { return IdOf(static_cast<uint64_t>(i % authors), 'u'); }

Result<Channel> GenerateChannel(client_backend::ClientBackend& store, const Options& options,
                                int channelNumber) {
  if (!store.GetLocalAccountRow()) {
    QUOR_TRY_ASSIGN(auto tx, store.StartWriteTransaction());
    auto stored = store.StoreLocalAccount(*tx, LocalAccountId());
    // Closed before the result is looked at, so that a failed insert does not leave the
    // transaction open.
    QUOR_TRY(tx->Close());
    QUOR_TRY(stored);
  }
  auto row = std::make_shared<client_backend::ChannelRow>();
  row->Id = IdOf(static_cast<uint64_t>(channelNumber), 'c');
  row->Parent = IdOf(1, 'o');
  return GenerateMessages(store, options, std::move(row), LocalAccountId(), channelNumber);
}

Result<Channel> GenerateMessages(client_backend::ClientBackend& store, const Options& options,
                                 std::shared_ptr<client_backend::ChannelRow> channelRow,
                                 BytesView localAccount, int channelNumber) {
  std::mt19937_64 rng(options.seed + static_cast<uint64_t>(channelNumber));
  Zipf zipf(options.vocabulary);
  const int n = options.messages;
  const std::string me = util::UserStrFromID(localAccount);

  Channel out;
  out.row = std::move(channelRow);
  out.messages = n;

  std::vector<std::set<int>> planted;
  for (const auto& p : options.planted) {
    planted.push_back(Pick(n, p.count >= 0 ? p.count : static_cast<int>(n * p.share), rng));
    out.plantedHits[p.term] = static_cast<int>(planted.back().size());
  }
  const std::set<int> withFiles = Pick(n, static_cast<int>(n * options.attachmentShare), rng);
  const std::set<int> mentioning = Pick(n, static_cast<int>(n * options.mentionShare), rng);
  static const char* const kExtensions[] = {"jpg",  "png", "gif", "pdf", "docx",
                                            "xlsx", "txt", "zip", "odt", "jpeg"};

  const uint64_t span = static_cast<uint64_t>(options.days) * kDay;
  // 365 days over 10,000 messages give 3,153,600 ms. While the step is at least 3,000 ms, the
  // jitter added below cannot put messages out of order.
  const uint64_t step = span / static_cast<uint64_t>(std::max(n, 1));
  const std::string schema = store.GetMessageSchema(*out.row);
  client_backend::BackendInternals inside(store);

  for (int start = 0; start < n; start += options.batch) {
    QUOR_TRY_ASSIGN(auto tx, store.StartWriteTransactionForChannel(schema));
    Result<void> failed = Ok();
    // Despite its name, `failed` tests true while it holds Ok; the loop ends at the first row that
    // cannot be stored.
    for (int i = start; i < std::min(n, start + options.batch) && failed; ++i) {
      std::string text;
      const int words = 4 + static_cast<int>(rng() % 12);
      for (int w = 0; w < words; ++w) {
        if (w) text += ' ';
        text += Word(zipf(rng));
      }
      for (size_t p = 0; p < planted.size(); ++p) {
        // Added once per chosen message, after the drawn words. Those start with "w", so they
        // cannot add hits for the default terms.
        if (planted[p].count(i)) text += " " + options.planted[p].term;
      }
      nlohmann::json body = nlohmann::json::object();
      if (withFiles.count(i)) {
        nlohmann::json list = nlohmann::json::array();
        const int files = 1 + static_cast<int>(rng() % 2);
        for (int f = 0; f < files; ++f) {
          // Two numbers are set aside per message, for example 14 and 15 for message 7, so
          // attachment ids do not collide within the channel.
          list.push_back({{"Id", util::Base64Std(IdOf(static_cast<uint64_t>(i) * 2 + f, 'f'))},
                          {"Ciphertext_length", 1000},
                          {"FileName", Word(zipf(rng)) + "_" + std::to_string(i) + "." +
                                           kExtensions[rng() % std::size(kExtensions)]}});
        }
        body["Attachments"] = util::Base64Std(list.dump());
        out.attachments += files;
        ++out.messagesWithAttachments;
      }
      if (mentioning.count(i)) {
        body["Highlighted"] = {me};
        ++out.mentions;
      }
      body["Text"] = text;

      auto row = std::make_shared<client_backend::MessageRow>();
      // The id comes from the index alone: distinct within a channel, but repeated in other
      // channels.
      row->Id = IdOf(static_cast<uint64_t>(i), 'm');
      row->Channel = out.row->Id;
      row->Parent = IdOf(1, 'k');
      row->Author_keyring = IdOf(static_cast<uint64_t>(i % options.authors), 'r');
      row->Author = AuthorId(i, options.authors);
      row->Category = 1;
      row->Sig = Bytes(64, 's');
      row->Server_hint = Bytes(48, 'h');
      row->Deletion_token = Bytes(32, 't');
      row->Creation_time = kFirstDay * kDay + static_cast<uint64_t>(i) * step + rng() % 3000;
      row->Client_creation_time = row->Creation_time - 5;
      // Moved only now, since the body above needed its own copy of the same text.
      row->Text = std::move(text);
      row->Data = "\x03" + body.dump();
      if (i == 0) out.firstTime = row->Creation_time;
      out.lastTime = std::max(out.lastTime, row->Creation_time);
      auto stored = inside.storeRow(*tx, row);
      if (!stored) failed = Fail(stored.error());
    }
    // Reached with a true value only when the whole batch went in. The side tables are then marked
    // in the same transaction as the rows.
    if (failed) {
      if (auto r = tx->Exec("update " + schema + ".search_tables_built set applied = 2"); !r) {
        failed = Fail(r.error());
      }
    }
    // Close comes first so that the transaction ends on failure too; if both failed, the error of
    // Close is the one returned.
    QUOR_TRY(tx->Close());
    QUOR_TRY(failed);
  }
  return out;
}

}  // namespace quor::searchgen
