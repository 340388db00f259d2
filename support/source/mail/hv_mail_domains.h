// hv_mail_domains.h - the private pseudo-domain the service writes after the
// "@" of Content-IDs it mints and of Message-IDs sent from an address that has
// no domain. One value everywhere, so ids minted by any part look alike.
#pragma once

// 11 characters; ".local" is never delegated on the public Internet.
#define HV_MAIL_PSEUDO_DOMAIN "helvn.local"

// The domain of the hashed form of an over-long received Message-ID: under
// the reserved "invalid" so it can never name a real host.
#define HV_HASHED_MESSAGE_ID_DOMAIN "msgid.helvane.invalid"
