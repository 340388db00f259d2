// hv_ticket_test_input.h - fault rules, connections to a suite's database,
// and the fixture that creates tickets with a TicketInput on the fault-seam
// store.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "db/hv_support_store.h"
#include "store/hv_store_statements.h"
#include "store/hv_ticket_create.h"
#include "tests/support/hv_fault_store_test.h"
#include "tests/support/hv_ticket_input.h"

namespace hvtest {

inline FaultRule MakeRule(FaultKind kind, const std::string& prefix, FaultAction action, int occurrence = 1,
                          int32_t code = 0)
{
    FaultRule r;
    r.kind = kind;
    r.sqlPrefix = prefix;
    r.action = action;
    r.occurrence = occurrence;
    r.driverCode = code;
    return r;
}

// Connects another store's connection to the suite's database.
inline bool ConnectLikeTestDb(SchemaTestDb* db, CDBU* connection)
{
    return connection && connection->Connect(db->Path().c_str()) == 0;
}
inline bool ConnectLikeTestDb(MariaDbSchemaTestDb* db, CDBU* connection)
{
    const MariaDbSettings* s = db->Settings();
    if (!connection || !s) return false;
    connection->port = s->port;
    return CopyServerAddress(connection->userName, s->user.c_str()) &&
           CopyServerAddress(connection->password, s->password.c_str()) &&
           CopyServerAddress(connection->databaseName, s->database.c_str()) &&
           connection->Connect(s->host.c_str()) == 0;
}

// The fault-seam store with the seeded statuses cached and a requester-free
// database; Create() makes one ticket from a fresh input.
template <class B> class TicketStoreTest : public FaultStoreTest<B> {
protected:
    uint64_t Create(TicketInput* in) { return this->Store()->CreateTicket(in->Get()); }
    uint64_t CreateSimple(const std::string& email = "ann@x.org")
    {
        TicketInput in;
        SetText(&in.email, email);
        return Create(&in);
    }
    std::string Column(const std::string& table, const std::string& column, const std::string& where)
    {
        return this->Db().Value("SELECT " + column + " FROM " + table + " WHERE " + where);
    }
    std::string TicketColumn(uint64_t qid, const std::string& column)
    {
        return Column("helvn_s_query", column, "qid = " + std::to_string(qid));
    }
    // Event codes of the ticket, in the order recorded.
    std::vector<int> Events(uint64_t qid)
    {
        std::vector<int> codes;
        for (auto& row : this->Db().Query(
                 "SELECT eventcode FROM helvn_s_queryevent WHERE qid = " + std::to_string(qid) + " ORDER BY qeid"))
            codes.push_back(std::stoi(row[0]));
        return codes;
    }
    void ClearEvents() { ASSERT_TRUE(this->Db().Exec("DELETE FROM helvn_s_queryevent")); }
    uint32_t StatusOfCode(int code) { return this->Store()->FindStatusIdByCode(code); }
};

}  // namespace hvtest
