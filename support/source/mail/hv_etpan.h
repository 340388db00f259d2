// hv_etpan.h - the part of libetpan's C interface the mail sessions use,
// declared here because Debian's libetpan-dev cannot be installed next to
// libcurl4-openssl-dev (it depends on the GnuTLS flavour of the curl headers);
// the runtime library libetpan20 has no such tie. The layouts below are those
// of libetpan 1.9; only the leading fields that we read are spelled out.
// Private to the mail subsystem: no other header includes it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

extern "C" {

// ---- containers ----
typedef struct clistcell_s {
    // The cell stores only this pointer, with no type. Code that walks a list has to know from the
    // call that returned it what to cast the content to.
    void* data;
    struct clistcell_s* previous;
    struct clistcell_s* next;
} clistcell;
struct clist_s {
    clistcell* first;
    clistcell* last;
    int count;
};
typedef struct clist_s clist;
typedef clistcell clistiter;
struct carray_s {
    // Only the first len slots hold entries; max is the allocated room, so loops must stop at len.
    void** array;
    unsigned int len;
    unsigned int max;
};
typedef struct carray_s carray;

// ---- streams ----
typedef struct _mailstream mailstream;
typedef struct _mailstream_low mailstream_low;
struct mailstream_cancel;
typedef void progress_function(size_t current, size_t maximum);

struct mailstream_low_driver {
    // libetpan calls these slots by position, so their order and signatures must match the library
    // exactly. Read and write return the number of bytes moved, or a negative value on failure.
    ssize_t (*mailstream_read)(mailstream_low*, void*, size_t);
    ssize_t (*mailstream_write)(mailstream_low*, const void*, size_t);
    int (*mailstream_close)(mailstream_low*);
    int (*mailstream_get_fd)(mailstream_low*);
    void (*mailstream_free)(mailstream_low*);
    void (*mailstream_cancel)(mailstream_low*);
    struct mailstream_cancel* (*mailstream_get_cancel)(mailstream_low*);
    carray* (*mailstream_get_certificate_chain)(mailstream_low*);
    int (*mailstream_setup_idle)(mailstream_low*);
    int (*mailstream_unsetup_idle)(mailstream_low*);
    int (*mailstream_interrupt_idle)(mailstream_low*);
};
typedef struct mailstream_low_driver mailstream_low_driver;

struct _mailstream_low {  // leading fields
    // The pointer given to mailstream_low_new. Driver functions receive the mailstream_low and
    // reach their own connection state through this field.
    void* data;
    mailstream_low_driver* driver;
};

mailstream_low* mailstream_low_new(void* data, mailstream_low_driver* driver);
void mailstream_low_free(mailstream_low* s);
// Puts a buffered stream on top of the low one. From then on mailstream_close on the result also
// closes and frees the low stream, so mailstream_low_free is only for a low stream that never got
// this far.
mailstream* mailstream_new(mailstream_low* low, size_t buffer_size);
mailstream_low* mailstream_get_low(mailstream* s);
int mailstream_close(mailstream* s);

// ---- IMAP ----
enum {
    MAILIMAP_NO_ERROR = 0,
    MAILIMAP_NO_ERROR_AUTHENTICATED = 1,
    MAILIMAP_NO_ERROR_NON_AUTHENTICATED = 2,
    // The failures start here, at 3. The values 0, 1 and 2 are all successes: mailimap_connect
    // reports by 1 or 2 whether the server's greeting already counts as a login, so a plain test
    // for nonzero would take a good connection for a failed one.
    MAILIMAP_ERROR_BAD_STATE,
    MAILIMAP_ERROR_STREAM,
    MAILIMAP_ERROR_PARSE,
    MAILIMAP_ERROR_CONNECTION_REFUSED,
    MAILIMAP_ERROR_MEMORY,
};
enum {
    // Tells which member of mailimap_msg_att_item's union is set: 1 is the dynamic part (flags), 2
    // the static part.
    MAILIMAP_MSG_ATT_ITEM_ERROR,
    MAILIMAP_MSG_ATT_ITEM_DYNAMIC,
    MAILIMAP_MSG_ATT_ITEM_STATIC
};
enum {
    // Tells which member of mailimap_msg_att_static's union is set. The numbers come from the
    // order alone, with UID at 10, so leaving out an unused name would shift those after it.
    MAILIMAP_MSG_ATT_ERROR,
    MAILIMAP_MSG_ATT_ENVELOPE,
    MAILIMAP_MSG_ATT_INTERNALDATE,
    MAILIMAP_MSG_ATT_RFC822,
    MAILIMAP_MSG_ATT_RFC822_HEADER,
    MAILIMAP_MSG_ATT_RFC822_TEXT,
    MAILIMAP_MSG_ATT_RFC822_SIZE,
    MAILIMAP_MSG_ATT_BODY,
    MAILIMAP_MSG_ATT_BODYSTRUCTURE,
    MAILIMAP_MSG_ATT_BODY_SECTION,
    MAILIMAP_MSG_ATT_UID
};

// The library's real struct is longer than this. Use it only through pointers the library hands
// out; a local copy or a sizeof would cover just the leading part. The same holds for the other
// structs marked this way.
struct mailimap_selection_info {  // leading fields
    clist* sel_perm_flags;
    int sel_perm;
    uint32_t sel_uidnext;
    // UIDs are comparable between sessions only while this value stays the same; once it changes,
    // remembered UIDs no longer identify the same messages.
    uint32_t sel_uidvalidity;
    uint32_t sel_first_unseen;
    struct mailimap_flag_list* sel_flags;
    uint32_t sel_exists;
};
struct mailimap {  // leading fields
    char* imap_response;
    mailstream* imap_stream;
    size_t imap_progr_rate;
    progress_function* imap_progr_fun;
    void* imap_stream_buffer;
    void* imap_response_buffer;
    int imap_state;
    int imap_tag;
    void* imap_connection_info;
    // Null until a mailbox has been selected, so check it before reading the counts.
    struct mailimap_selection_info* imap_selection_info;
};
typedef struct mailimap mailimap;

struct mailimap_msg_att {
    // Holds mailimap_msg_att_item pointers, one for each data item the server returned for the
    // message. att_number is the message's sequence number, not its UID.
    clist* att_list;
    uint32_t att_number;
};
struct mailimap_msg_att_body_section {
    struct mailimap_section* sec_section;
    uint32_t sec_origin_octet;
    char* sec_body_part;
    // The byte count of sec_body_part. Use it rather than strlen, which would stop at a NUL inside
    // the message.
    size_t sec_length;
};
struct mailimap_msg_att_static {
    int att_type;
    union {
        void* att_env;
        uint32_t att_rfc822_size;
        struct mailimap_msg_att_body_section* att_body_section;
        uint32_t att_uid;
        struct {
            char* att_content;
            size_t att_length;
        } att_rfc822;
    } att_data;
};
struct mailimap_msg_att_item {
    int att_type;
    union {
        void* att_dyn;
        struct mailimap_msg_att_static* att_static;
        void* att_extension_data;
    } att_data;
};

mailimap* mailimap_new(size_t imap_progr_rate, progress_function* imap_progr_fun);
void mailimap_free(mailimap* session);
int mailimap_connect(mailimap* session, mailstream* s);
int mailimap_starttls(mailimap* session);
int mailimap_login(mailimap* session, const char* userid, const char* password);
int mailimap_select(mailimap* session, const char* mb);
// Addresses messages by sequence number. On success the result lists mailimap_msg_att records; a
// UID is reached through att_list, an item of type STATIC, then att_static with type UID and
// att_uid. The whole tree is released by mailimap_fetch_list_free, so copy what must outlive it.
int mailimap_fetch(mailimap* session, struct mailimap_set* set, struct mailimap_fetch_type* fetch_type, clist** result);
void mailimap_fetch_list_free(clist* fetch_list);
// A last of 0 stands for "*", the highest message: first 5 and last 0 ask for 5:*.
struct mailimap_set* mailimap_set_new_interval(uint32_t first, uint32_t last);
struct mailimap_set* mailimap_set_new_single(uint32_t indx);
void mailimap_set_free(struct mailimap_set* set);
struct mailimap_fetch_type* mailimap_fetch_type_new_fetch_att_list_empty(void);
// On success the fetch type owns the attribute and frees it with itself. On failure the attribute
// still belongs to the caller, who must free it.
int mailimap_fetch_type_new_fetch_att_list_add(struct mailimap_fetch_type* fetch_type,
                                               struct mailimap_fetch_att* fetch_att);
struct mailimap_fetch_type* mailimap_fetch_type_new_fetch_att(struct mailimap_fetch_att* fetch_att);
void mailimap_fetch_type_free(struct mailimap_fetch_type* fetch_type);
struct mailimap_fetch_att* mailimap_fetch_att_new_uid(void);
struct mailimap_fetch_att* mailimap_fetch_att_new_rfc822_size(void);
// The peek form leaves the message's \Seen flag alone, which a plain body fetch would set.
struct mailimap_fetch_att* mailimap_fetch_att_new_body_peek_section(struct mailimap_section* section);
void mailimap_fetch_att_free(struct mailimap_fetch_att* fetch_att);
struct mailimap_section* mailimap_section_new(struct mailimap_section_spec* sec_spec);
struct mailimap_section* mailimap_section_new_header(void);
void mailimap_section_free(struct mailimap_section* section);
struct mailimap_flag_list* mailimap_flag_list_new_empty(void);
// Ownership moves outward: the flag into the list, then the list into the store_att_flags object.
// After each successful step only the outer object may be freed.
int mailimap_flag_list_add(struct mailimap_flag_list* flag_list, struct mailimap_flag* f);
struct mailimap_flag* mailimap_flag_new_deleted(void);
void mailimap_flag_free(struct mailimap_flag* f);
void mailimap_flag_list_free(struct mailimap_flag_list* flag_list);
// Replaces the message's flags with this list instead of adding to them.
struct mailimap_store_att_flags* mailimap_store_att_flags_new_set_flags(struct mailimap_flag_list* flags);
void mailimap_store_att_flags_free(struct mailimap_store_att_flags* store_att_flags);
int mailimap_store(mailimap* session, struct mailimap_set* set, struct mailimap_store_att_flags* store_att_flags);
// Removes every message flagged \Deleted in the selected mailbox, including those flagged by other
// clients. The messages behind them move down, so sequence numbers read earlier are stale.
int mailimap_expunge(mailimap* session);
int mailimap_logout(mailimap* session);

// ---- POP3 ----
enum {
    MAILPOP3_NO_ERROR = 0,
    MAILPOP3_ERROR_BAD_STATE,
    MAILPOP3_ERROR_UNAUTHORIZED,
    MAILPOP3_ERROR_STREAM
};
typedef struct mailpop3 mailpop3;
struct mailpop3_msg_info {
    // Numbered from 1 and valid for this session only; msg_uidl is the identifier that lasts
    // across sessions, and it is null when the server gives none.
    unsigned int msg_index;
    uint32_t msg_size;
    char* msg_uidl;
    int msg_deleted;
};
mailpop3* mailpop3_new(size_t pop3_progr_rate, progress_function* pop3_progr_fun);
void mailpop3_free(mailpop3* f);
int mailpop3_connect(mailpop3* f, mailstream* s);
int mailpop3_stls(mailpop3* f);
int mailpop3_user(mailpop3* f, const char* user);
int mailpop3_pass(mailpop3* f, const char* password);
// The array and its mailpop3_msg_info entries stay the session's property: don't free them, and
// don't use them after mailpop3_free.
int mailpop3_list(mailpop3* f, carray** result);
int mailpop3_retr(mailpop3* f, unsigned int indx, char** result, size_t* result_len);
// Text from mailpop3_retr must come back through this call, not free(), because it lives in the
// library's own string type.
void mailpop3_retr_free(char* str);
// count is the number of body lines sent after the headers; 0 fetches the headers alone.
int mailpop3_top(mailpop3* f, unsigned int indx, unsigned int count, char** result, size_t* result_len);
void mailpop3_top_free(char* str);
// Only marks the message. The server deletes it at mailpop3_quit, so a connection that drops
// earlier leaves it in the mailbox.
int mailpop3_dele(mailpop3* f, unsigned int indx);
int mailpop3_quit(mailpop3* f);

// ---- SMTP ----
enum {
    MAILSMTP_NO_ERROR = 0,
    MAILSMTP_ERROR_UNEXPECTED_CODE,
    MAILSMTP_ERROR_SERVICE_NOT_AVAILABLE,
    MAILSMTP_ERROR_STREAM,
    MAILSMTP_ERROR_HOSTNAME,
    MAILSMTP_ERROR_NOT_IMPLEMENTED,
};
enum {
    // Bit values, to be tested with &: a server that offers both sets 4 and 8, which together make
    // 12.
    MAILSMTP_AUTH_PLAIN = 4,
    MAILSMTP_AUTH_LOGIN = 8
};
struct mailsmtp {  // leading fields
    mailstream* stream;
    size_t progr_rate;
    progress_function* progr_fun;
    char* response;
    void* line_buffer;
    void* response_buffer;
    int esmtp;  // MAILSMTP_ESMTP_* flags of the last EHLO
    int auth;   // MAILSMTP_AUTH_* mechanisms the server offered
    struct {
        void* sasl_conn;
        const char* sasl_server_fqdn;
        const char* sasl_login;
        const char* sasl_auth_name;
        const char* sasl_password;
        const char* sasl_realm;
        void* sasl_secret;
    } smtp_sasl;
    size_t smtp_max_msg_size;
    void* smtp_progress_fun;
    void* smtp_progress_context;
    int response_code;  // the reply code of the last command
};
typedef struct mailsmtp mailsmtp;
mailsmtp* mailsmtp_new(size_t progr_rate, progress_function* progr_fun);
void mailsmtp_free(mailsmtp* session);
int mailsmtp_connect(mailsmtp* session, mailstream* s);
int mailesmtp_ehlo(mailsmtp* session);
int mailsmtp_helo(mailsmtp* session);
// The server forgets the earlier EHLO once TLS is up, so mailesmtp_ehlo has to be sent again
// before the auth mechanisms are read.
int mailesmtp_starttls(mailsmtp* session);
int mailesmtp_auth_sasl(mailsmtp* session, const char* auth_type, const char* server_fqdn, const char* local_ip_port,
                        const char* remote_ip_port, const char* login, const char* auth_name, const char* password,
                        const char* realm);
// Starts a message. The order is mail, one rcpt for each recipient, data, then data_message;
// mailsmtp_reset abandons a message begun but not sent.
int mailsmtp_mail(mailsmtp* session, const char* from);
int mailsmtp_rcpt(mailsmtp* session, const char* to);
int mailsmtp_data(mailsmtp* session);
int mailsmtp_data_message(mailsmtp* session, const char* message, size_t size);
int mailsmtp_quit(mailsmtp* session);
int mailsmtp_reset(mailsmtp* session);

}  // extern "C"

// A null list gives a null iterator, so a loop over it runs zero times without a separate check.
inline clistiter* clist_begin(clist* list)
{
    return list ? list->first : nullptr;
}
inline clistiter* clist_next(clistiter* iter)
{
    return iter ? iter->next : nullptr;
}
// Null can also be a stored value, so test the iterator, not the content, for the end of the list.
inline void* clist_content(clistiter* iter)
{
    return iter ? iter->data : nullptr;
}
inline unsigned clist_count(clist* list)
{
    return list ? static_cast<unsigned>(list->count) : 0;
}
inline unsigned carray_count(carray* a)
{
    return a ? a->len : 0;
}
// Unlike carray_count this takes neither a null array nor an index at or past the count; the
// caller's loop bound has to rule both out.
inline void* carray_get(carray* a, unsigned i)
{
    return a->array[i];
}
