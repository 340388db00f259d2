#pragma once
// hv_nft_firewall.h - the firewall provider for nftables: reads the running
// ruleset with `nft -j list ruleset` and judges each web port by following
// every input base chain the way the kernel would for a new TCP connection.

#include <memory>

#include "guisource/panelcore/hv_firewall_check.h"

// The nft program: HELVN_NFT when set, else /usr/sbin/nft.
const char* NftProgram();
std::unique_ptr<FirewallProvider> MakeNftFirewallProvider();
