#pragma once
// Resolving a magnet link for an inspection: a hidden torrent in upload mode (so it
// fetches the info dictionary from peers but never requests file data) that is never
// listed or stored, and is removed as soon as its metadata arrived. The answer waits
// for the metadata without a time limit. Resolved metadata is kept for a while so that
// the add that usually follows an inspection starts with it.

#include <deque>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/completion.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"

namespace quillbrook::engine {

struct ResolvedMetadata {
  std::shared_ptr<const lt::torrent_info> info;
  std::vector<std::string> seen_peers;  // "ip:port" / "[v6]:port"
};

class MetadataResolver {
 public:
  explicit MetadataResolver(lt::session& session) : session_(session) {}

  // Adds a hidden torrent for the magnet (unless one is already resolving it) and
  // waits for its metadata.
  support::Task<support::Result<ResolvedMetadata>> resolve(lt::add_torrent_params magnet,
                                                           std::string info_hash,
                                                           std::string save_path);
  // Waits for the metadata of a torrent that is already in the session (at once when
  // it has it).
  support::Task<support::Result<ResolvedMetadata>> wait_for(std::string info_hash,
                                                            lt::torrent_handle handle);
  // Before wait_for: the magnet and save path that resolve the hash by themselves
  // should that torrent be removed first.
  void keep_magnet(const std::string& info_hash, lt::add_torrent_params magnet,
                   std::string save_path);

  // From the alert loop: metadata arrived for a torrent of this hash (hidden or not).
  // Answers the waiters; a hidden torrent is removed.
  void on_metadata(const std::string& info_hash, const lt::torrent_handle& handle);
  // From the alert loop: a peer connected; remembered for a hidden torrent's answer.
  void on_peer_connected(const lt::torrent_handle& handle, std::string address);
  // A real add of this hash is about to take the place of the hidden torrent that
  // resolves it (the session holds one torrent per hash): the hidden torrent is
  // removed, and its waiters are then answered by the added torrent's metadata.
  // Answers whether there was one.
  bool give_way(const std::string& info_hash);
  // Fails the waiters of one hash (an add that took their place failed).
  void fail_waiters(const std::string& info_hash, const std::string& reason);
  // The torrent that the waiters of this hash waited on is gone from the session
  // before its metadata came: a hidden torrent takes its place again, so that they
  // are answered when peers bring the metadata (they fail when it cannot be added).
  void take_back(const std::string& info_hash);
  // Metadata recently resolved for this hash, if any.
  std::shared_ptr<const lt::torrent_info> recent(const std::string& info_hash) const;
  // Fails every waiter (the session is going away).
  void fail_all(const std::string& reason);

 private:
  using Waiter = std::shared_ptr<Completion<support::Result<ResolvedMetadata>>>;
  static constexpr std::size_t kRecentLimit = 16;

  // The magnet (its save path set) as a hidden torrent.
  static lt::add_torrent_params hidden_params(lt::add_torrent_params magnet);

  lt::session& session_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Waiter>> waiters_;
  std::map<std::string, lt::torrent_handle> hidden_;
  std::map<std::string, std::vector<std::string>> seen_;  // by hash, for hidden torrents
  // By hash, while it has waiters: the magnet they were asked with, its save path set.
  std::map<std::string, lt::add_torrent_params> magnets_;
  std::deque<std::pair<std::string, std::shared_ptr<const lt::torrent_info>>> recent_;
};

std::vector<std::string> seen_peers_of(const lt::torrent_handle& handle);

}  // namespace quillbrook::engine
