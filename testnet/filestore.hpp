// The servers' file store and key deposit. Each server keeps one tree of folders and objects per
// user (the serial number of the coin that enciphered the request, 0 for a clear one) and the key
// parts deposited under each key id. Control routes: GET /fs?user=U&path=P (what each server holds
// there), DELETE /fs?server=I&user=U&path=P (a server loses its stripe), GET /keys/{id hex}.
#pragma once

#include "testnet/network.hpp"

namespace httplib {
class Server;
}  // namespace httplib

namespace zm::testnet {

// Registers MkDir, LsDir, RmDir, PutObject, GetObject, RmObject, LsDirAll, PostKey and GetKey.
void RegisterFileStoreHandlers(Network& net);
// Forgets every folder, object and key.
void ResetFileStore(Network& net);
void ApplyFileStoreRoutes(httplib::Server& s, Network& net);

}  // namespace zm::testnet
