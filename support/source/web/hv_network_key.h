/*
 * hv_network_key.h - the keys the public-door counters count a client under.
 * One person commonly holds a whole IPv6 /64, so an IPv6 address is always
 * counted by its /64. The public mails count an IPv4 /24 as one network too:
 * an attacker with a block of addresses gets no more mail sent than one
 * address would. The support form's own limit keeps a single IPv4 address,
 * since an office of many requesters shares one address behind its NAT.
 */
#pragma once

enum {
    HV_NETWORK_KEY_MAX = 63
};

/* "a.b.c.0/24" for an IPv4 address (also written as ::ffff:a.b.c.d), the
   first 64 bits with "/64" for an IPv6 one ("2001:db8:1:2::/64"); any other
   text is its own key. A zone ("%eth0") is left out. out needs
   HV_NETWORK_KEY_MAX + 1 bytes; "?" for none. Returns out. */
char* PublicMailNetworkKey(const char* address, char* out);

/* The same with an IPv4 address kept whole ("a.b.c.d"). */
char* SubmissionAddressKey(const char* address, char* out);
