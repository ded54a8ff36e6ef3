/*
 * Keeps accounts and devices in two maps keyed by hash and linked both ways: an account lists its
 * devices' hashes, and a device names its account. AddDevice and RenameDevice update both sides
 * together. An account has to be added before its devices, because adding it later would replace
 * the list they were entered in.
 */
#include "testing/loopback/directory.h"

namespace quor::loopback {

AccountRecord& Directory::AddAccount(AccountRecord account) {
  Bytes key = account.hash;
  return accounts_[key] = std::move(account);
}

const AccountRecord* Directory::FindAccountByName(std::string_view username) const {
  for (const auto& [hash, account] : accounts_) {
    if (account.username == username) return &account;
  }
  return nullptr;
}

DeviceRecord& Directory::AddDevice(DeviceRecord device) {
  accounts_[device.account].devices.push_back(device.hash);
  Bytes key = device.hash;
  return devices_[key] = std::move(device);
}

AccountRecord* Directory::FindAccount(BytesView hash) {
  auto it = accounts_.find(hash);
  return it == accounts_.end() ? nullptr : &it->second;
}

DeviceRecord* Directory::FindDevice(BytesView hash) {
  auto it = devices_.find(hash);
  return it == devices_.end() ? nullptr : &it->second;
}

bool Directory::RenameDevice(BytesView old_hash, BytesView new_hash) {
  auto it = devices_.find(old_hash);
  // A taken hash is refused before anything changes; inserting the extracted node would fail and
  // lose the record.
  if (it == devices_.end() || devices_.contains(new_hash)) return false;
  // The record stays where it is: a held poll keeps a reference to it.
  auto node = devices_.extract(it);
  node.key() = Bytes(new_hash);
  node.mapped().hash = Bytes(new_hash);
  for (Bytes& d : accounts_[node.mapped().account].devices) {
    // Replaced in place, so the device keeps its position in the account's list.
    if (d == old_hash) d = Bytes(new_hash);
  }
  devices_.insert(std::move(node));
  return true;
}

// Devices come in the order they were added, and an unknown account gives an empty list.
std::vector<const DeviceRecord*> Directory::DevicesOf(BytesView account) const {
  std::vector<const DeviceRecord*> out;
  auto it = accounts_.find(account);
  if (it == accounts_.end()) return out;
  for (const Bytes& d : it->second.devices) {
    auto dev = devices_.find(d);
    if (dev != devices_.end()) out.push_back(&dev->second);
  }
  return out;
}

}  // namespace quor::loopback
