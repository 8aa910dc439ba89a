// The servers' side of change making (ShowChange, Break, Join), serial-number administration
// (GetAvailableSNs, GetAllSNs, CreateCoins, FreeCoins) and the shard switch (SwitchShard,
// PickupCoins), with the control routes that go with them: a server that disagrees on the lists
// it offers, and coin files of the older layouts (the 416-byte binary layout and JSON stacks)
// or with a chosen split number.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "testnet/network.hpp"

namespace httplib {
class Server;
struct Response;
}  // namespace httplib

namespace zm::testnet {

// Registers the eight commands on net; each network keeps its own sessions.
void RegisterChangeHandlers(Network& net);

// A disagreeing server offers serial numbers no other server offers (ShowChange,
// GetAvailableSNs, SwitchShard).
void SetDisagree(Network& net, int server, bool on);
bool Disagrees(Network& net, int server);
// Forgets every open session and disagreement; with serials also the ranges of POST /serials.
void ResetChange(Network& net, bool serials = false);

// POST /disagree {"server": I | [I,...] | "all", "disagree": true}; POST /serials
// {"den","first","last","servers"} marks a range of serial numbers in use without coin records,
// GET /serials?den=D lists each server's ranges.
void ApplyChangeRoutes(httplib::Server& s, Network& net);

// POST /mint with "layout" ("bin", "old" or "stack") or "split": count new coins known to all
// servers, written into dir (inside mintRoot when that is set): format-9 files with the given
// split number, one file of the older 416-byte layout (denomination 0, split 2), or one JSON
// stack (legacy codes by serial number, split 1). Answers like POST /mint.
void MintOlder(httplib::Response& rs, const nlohmann::json& j, Network& net, const std::string& mintRoot);

}  // namespace zm::testnet
