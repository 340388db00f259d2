// hv_search_store_test.h - the fault-seam store fixture of the search suites:
// a fresh database on each back end without its seeded messages and
// articles, a data folder of its own, and rows written with chosen ids.
#pragma once

#include <string>

#include "tests/search/hv_search_test_env.h"
#include "tests/support/hv_fault_store_test.h"

namespace hvtest {

// Only builds the rule and arms nothing; the caller passes it on. A longer prefix than the default
// narrows the rule to particular queries.
inline FaultRule SelectFault(int occurrence, int times, const std::string& prefix = "SELECT")
{
    FaultRule r;
    r.kind = FaultKind::Select;
    r.sqlPrefix = prefix;
    r.action = FaultAction::LoseUnrun;
    r.occurrence = occurrence;
    r.times = times;
    return r;
}

// B is the back end and supplies the SQL that differs, such as EmptyTableSql. Members of the base
// are reached through this-> because the base depends on B.
template <class B> class SearchStoreTest : public FaultStoreTest<B> {
protected:
    void SetUp() override
    {
        FaultStoreTest<B>::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so a skip or
        // failure has to be checked here before the database is used.
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        for (const char* table : {"helvn_s_message", "helvn_s_kbarticle", "helvn_s_query"})
            ASSERT_TRUE(this->Db().Exec(B::EmptyTableSql(table)));
        // Creating the folder also points HELVN_APPDATA at it, so code that reads the variable
        // works in this test's own folder.
        data_.reset(new SearchDataFolder());
    }
    void TearDown() override
    {
        // Reverse order of SetUp: the folder goes first, and its destructor unsets HELVN_APPDATA.
        // When SetUp returned early the pointer is null and reset does nothing.
        data_.reset();
        FaultStoreTest<B>::TearDown();
    }
    SearchDataFolder& Data() { return *data_; }

    // The text goes to textcontent while content stays empty, and it is placed in the SQL literal
    // as is, so it must not hold a single quote. A failed insert ends this helper, not the calling
    // test.
    void AddMessage(uint64_t mid, uint64_t qid, uint64_t adddate, const std::string& text = "hello")
    {
        ASSERT_TRUE(this->Db().Exec(
            "INSERT INTO helvn_s_message (mid, qid, adddate, msgtype, authorid, firstname, lastname, email, chtype, "
            "chid, langid, subject, format, content, textcontent, attachcount, overflowmid) VALUES (" +
            std::to_string(mid) + ", " + std::to_string(qid) + ", " + std::to_string(adddate) +
            ", 100, 0, 'A', 'B', 'a@b.c', 1, 0, 0, 'S', 1, '', '" + text + "', 0, 0)"));
    }
    // Strings follow the same no-quote rule as in AddMessage. Both adddate and lastupdated are 1,
    // and mergedto is 0.
    void AddTicket(uint64_t qid, const std::string& tag, const std::string& subject, uint32_t deptid)
    {
        ASSERT_TRUE(this->Db().Exec(
            "INSERT INTO helvn_s_query (qid, qtag, adddate, aid, subject, deptid, priorityid, statusid, "
            "escalationlevel, slalotid, sid, prevsid, lastupdated, updatertype, updaterid, updaterfirstname, "
            "updaterlastname, updateremail, reopencount, rating, ratingtext, openchtype, openchid, qflags, mergedto) "
            "VALUES (" +
            std::to_string(qid) + ", '" + tag + "', 1, 0, '" + subject + "', " + std::to_string(deptid) +
            ", 1, 1, 0, 0, 0, 0, 1, 0, 0, '', '', '', 0, 0, '', 1, 0, 0, 0)"));
    }
    // No id is named in the insert, so the database assigns it. internal and hidden are written as
    // numbers, and the row is never a draft; lastupdated defaults to 10, later than the adddate of
    // 1.
    void AddArticle(const std::string& title, const std::string& content, int internal, int hidden,
                    int64_t lastupdated = 10)
    {
        ASSERT_TRUE(this->Db().Exec(
            "INSERT INTO helvn_s_kbarticle (adddate, lastupdated, kbcatid, authorid, title, summary, tags, content, "
            "isinternal, isfeatured, ishidden, viewcount, helpfulcount, isdraft, needsupdate) VALUES (1, " +
            std::to_string(lastupdated) + ", 1, 9, '" + title + "', '', '', '" + content + "', " +
            std::to_string(internal) + ", 0, " + std::to_string(hidden) + ", 0, 0, 0, 0)"));
    }

private:
    // Held by pointer so that the folder is made in SetUp, after the base is ready, and dropped in
    // TearDown before the base goes.
    std::unique_ptr<SearchDataFolder> data_;
};

}  // namespace hvtest
