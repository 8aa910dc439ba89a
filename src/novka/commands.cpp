/*
 * Holds two fixed tables, command codes with their names and outcome keys with their texts, and a
 * lookup in the first. Each table is a local static that is built on the first call and then
 * handed out by const reference, so callers share one copy and need no set-up call.
 */
#include "novka/commands.hpp"

namespace zm::novka {

const std::map<uint16_t, std::string>& CommandNames() {
  // C++ makes this initialization safe when several threads call first at once. A code listed
  // twice would keep just one of its names without any error, so check the list before adding one.
  static const std::map<uint16_t, std::string> m = {
      {0, "Echo"},           {1, "Version"},        {2, "ShowStats"},
      {3, "Audit"},          {10, "Detect"},        {11, "DetectSum"},
      {20, "Pown"},          {21, "PownSum"},       {40, "GetTicket"},
      {41, "PostKey"},       {42, "GetKey"},        {43, "KeyAlert"},
      {60, "Find"},          {80, "Fix"},           {82, "StoreSum"},
      {83, "LockerPeek"},    {84, "LockerRemove"},  {91, "GetChangeSNs"},
      {92, "Break"},         {93, "Join"},          {110, "ReserveLocker"},
      {111, "CheckDepository"}, {112, "WithdrawFromDespository"}, {114, "GetExchangeRate"},
      {120, "GetAvailableSNs"}, {130, "CreateCoins"}, {131, "MkDir"},
      {132, "LsDir"},        {133, "RmDir"},        {134, "PutObject"},
      {135, "GetObject"},    {136, "RmObject"},     {140, "DeleteCoins"},
      {150, "FreeCoins"},    {160, "GetAllSNs"},    {170, "SwitchShard"},
      {171, "PickupCoins"},
  };
  return m;
}

std::optional<std::string> GetCommandName(uint16_t code) {
  const auto& m = CommandNames();
  auto it = m.find(code);
  // An unknown code is a normal outcome: 80 gives "Fix", while 81 has no entry and gives nullopt.
  if (it == m.end()) return std::nullopt;
  return it->second;
}

const std::map<int, std::string>& ErrHash() {
  // The offset of 20000 keeps the two kinds of key apart, since a status byte cannot exceed 255:
  // server status 2 is looked up as 20002, reply byte 34 as 34. Not every byte has a text (250 has
  // none), so a caller must handle a key that is not found.
  static const std::map<int, std::string> m = {
      {20000, "NOVKA was not contacted"},
      {20001, "Success"},
      {20002, "NOVKA Generic Error"},
      {20003, "Counterfeit Coin"},
      {20004, "Network Timeout"},
      {5, "Invalid Command Group"},
      {7, "Invalid CoinID"},
      {16, "Invalid Packet Length"},
      {18, "Wrong NOVKA ID"},
      {33, "Invalid End of Request"},
      {34, "Encryption Error"},
      {37, "CRC sum Error"},
      {38, "Authentication Failed"},
      {39, "Invalid coins count"},
      {45, "Too many coins"},
      {46, "Invalid shard"},
      {48, "Legacy Database Error"},
      {150, "Waiting"},
      {152, "Too few bitcoins in our wallet"},
      {153, "Too few coins in the locker"},
      {154, "Locker code is used"},
      {160, "Request rate is too high"},
      {177, "Transaction has been processed already"},
      {178, "Error connecting to the Crypto Gateway"},
      {179, "Locker key is empty or does not exist"},
      {180, "Failed to connect to the Proxy Server"},
      {181, "Price is different more than 1%"},
      {182, "Not enough coins"},
      {183, "Transaction is not confirmed"},
      {189, "External backend error"},
      {190, "Transaction is empty"},
      {191, "Transaction doesn't exist"},
      {192, "Wrong amount"},
      {194, "Filesystem Error"},
      {198, "Invalid parameter passed to the NOVKA"},
      {201, "File already exists"},
      {202, "File does not exist"},
      {242, "All coins are counterfeit"},
      {243, "Some coins are counterfeit"},
      {252, "Internal NOVKA error"},
  };
  return m;
}

}  // namespace zm::novka
