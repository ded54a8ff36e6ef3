/*
 * Turns a plain snapshot of a search's progress into an overview and writes overviews as JSON or
 * as diagnostic text. MakeOverview builds each organisation through MakeOrgOverview and adds up
 * their sums. Whether Orgs is present separates a search from a request that never had one, and
 * Json keeps that difference as an object or null.
 */
#include "quorapp/search/overview.h"

#include "quorlib/quorerr/error.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/strconv.h"

#include <nlohmann/json.hpp>

namespace quor::search {
namespace {

const char* Bool(bool b) { return b ? "true" : "false"; }

// Goes byte by byte as unsigned char, so bytes from 0x80 up are not passed on as negative values.
// The text bad "x" comes out as "bad \"x\"".
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) util::AppendEscapedByte(out, c);
  out.push_back('"');
  return out;
}

}  // namespace

OrgOverview MakeOrgOverview(const OrgProgress& org) {
  OrgOverview out;
  out.Finished = org.done;
  for (const auto& channel : org.channels) {
    // Channels with counts 0 (done), 5 (done) and 7 (still running) give one entry and a sum of 5.
    if (!channel.done || channel.results == 0) continue;
    // The entry is assigned while the sum is added to, so Results equals the sum of Channels only
    // if ids are distinct within the organisation.
    out.Channels[util::UserStrFromID(channel.id)] = channel.results;
    out.Results += channel.results;
  }
  return out;
}

Overview MakeOverview(const SearchProgress& search) {
  Overview out;
  out.Finished = search.done;
  if (search.done) out.Error = search.error;
  // Makes the map present even when the search has no organisations, so that Json writes {} and
  // not null.
  out.Orgs.emplace();
  for (const auto& org : search.orgs) {
    OrgOverview o = MakeOrgOverview(org);
    // Reads the sum before the next statement moves the overview into the map.
    out.Results += o.Results;
    (*out.Orgs)[util::UserStrFromID(org.id)] = std::move(o);
  }
  return out;
}

Overview OverviewWithoutSearch(std::string error) {
  Overview out;
  out.Error = std::move(error);
  return out;
}

std::string Overview::Json() const {
  // An ordered_json writes keys in the order they are inserted, so the order of the assignments
  // below is the order in the output.
  nlohmann::ordered_json j;
  j["error"] = Error;
  j["results"] = Results;
  j["finished"] = Finished;
  if (!Orgs) {
    j["orgs"] = nullptr;
  } else {
    // Must start as an object: a default-constructed value is null and would be written so when
    // the map is empty. The same goes for the channels below.
    nlohmann::ordered_json orgs = nlohmann::ordered_json::object();
    for (const auto& [key, org] : *Orgs) {
      nlohmann::ordered_json channels = nlohmann::ordered_json::object();
      for (const auto& [id, count] : org.Channels) channels[id] = count;
      nlohmann::ordered_json o;
      o["results"] = org.Results;
      o["finished"] = org.Finished;
      o["channels"] = std::move(channels);
      orgs[key] = std::move(o);
    }
    j["orgs"] = std::move(orgs);
  }
  // Invalid UTF-8 in an error text is replaced rather than failing the whole record.
  return j.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string Overview::String() const {
  return Sprintf("<Overview finished: %s results: %u error: %s>", Bool(Finished), Results,
                 Quoted(Error).c_str());
}

std::string OrgOverview::Info(std::string_view key) const {
  // A string_view need not end in a NUL, which %s relies on.
  const std::string k(key);
  std::string out =
      Sprintf(" <Org %s finished: %s results: %u>", k.c_str(), Bool(Finished), Results);
  for (const auto& [id, count] : Channels) {
    out += Sprintf("\n  <Channel %s results: %u>", id.c_str(), count);
  }
  return out;
}

std::string Overview::Info() const {
  std::string out = String();
  if (Orgs) {
    for (const auto& [key, org] : *Orgs) out += "\n" + org.Info(key);
  }
  return out;
}

std::string MessageResults::String() const {
  if (!Error.empty()) return "ERROR: " + Error;
  std::string out;
  for (const auto& m : Messages) {
    if (!out.empty()) out.push_back('\n');
    // substr stops at the end of a shorter text, so an id whose user form has fewer than 10
    // characters is shown whole.
    const std::string author = util::UserStrFromID(m->Author).substr(0, 10);
    out += Sprintf("%s: %s (%llu)", author.c_str(), m->Text.c_str(),
                   static_cast<unsigned long long>(m->Creation_time));
  }
  return out;
}

}  // namespace quor::search
