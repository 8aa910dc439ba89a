// DNS look-ups through c-ares: mail exchangers, host addresses and TXT records, each bounded by
// a deadline for the whole look-up. The server is the system's (resolv.conf) unless
// ZM_DNS_SERVER=host:port names one (the test network's DNS server in tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "perror/perror.hpp"

namespace zm::utils {

struct DnsOptions {
  // The bound of the whole look-up, every query and retry included.
  std::chrono::milliseconds timeout{5000};
  // Queries over TCP instead of UDP (a UDP answer that comes back truncated is asked again over
  // TCP in any case).
  bool useTcp = false;
};

struct MxRecord {
  uint16_t Preference = 0;
  std::string Host;
};

// Each look-up answers the records found; a name that does not exist (NXDOMAIN) or holds no
// record of the type asked gives an empty list. Any other outcome (no answer within the bound,
// a server failure or refusal, no usable server) is ProgramError 4100 with the resolver's text.
Result<std::vector<MxRecord>> LookupMX(const std::string& name, const DnsOptions& opt = {});
// A and AAAA together: the addresses as text, IPv4 first.
Result<std::vector<std::string>> LookupHost(const std::string& name, const DnsOptions& opt = {});
// One text per TXT record (its character strings joined).
Result<std::vector<std::string>> LookupTXT(const std::string& name, const DnsOptions& opt = {});

// Whether mail can be addressed to the domain: a mail-exchange record, or failing that an address
// record. One deadline covers both look-ups; a look-up that fails counts as nothing found.
bool MailDomainExists(const std::string& domain, const DnsOptions& opt = {});

// The server named by ZM_DNS_SERVER ("" when unset): "host:port", "[v6]:port" or a bare host.
std::string DnsServerOverride();

}  // namespace zm::utils
