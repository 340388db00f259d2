// Documents per second into a search index: the whole path of the service
// (AddIndexText: repair, fold, CJK pairs, our tokenizer, English stems, values
// and reverse-field terms; a commit every 2,000) against Xapian's own
// TermGenerator adding the same 50,000 mail-like documents with the same
// values, terms, positions and commits.
#include <benchmark/benchmark.h>
#include <xapian.h>

#include <random>
#include <string>
#include <vector>

#include "search/hv_index_repository.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace {

const int kDocuments = 50000;
// 50,000 documents make exactly 25 commits, the last one after the final document.
const int kCommitEvery = 2000;

struct MailDoc {
    std::string text;
    std::string docno, qid;
};

// About 2 KB each; 5% hold accented words, 1% Japanese text.
const std::vector<MailDoc>& Documents()
{
    // A static local is built once, on the first call, and both benchmarks share it. They call
    // Documents() before their loops, so building the texts is never timed.
    static std::vector<MailDoc> docs = [] {
        static const char* const words[] = {
            "printer", "network", "password", "reset",   "account", "invoice", "shipping",  "delivery", "order",
            "refund",  "server",  "email",    "cannot",  "access",  "error",   "please",    "thanks",   "regards",
            "issue",   "urgent",  "monday",   "update",  "version", "install", "license",   "customer", "support",
            "ticket",  "reply",   "started",  "working", "failed",  "again",   "yesterday", "morning",  "Hello",
            "The",     "We",      "I",        "0x1F",    "v2.3",    "won't",   "it's",      "R&D",      "e-mail"};
        static const char* const accented[] = {"café", "naïve", "Straße", "résumé", "Ålesund", "Škoda", "façade"};
        static const char* const cjk[] = {"東京都の天気", "プリンターが動きません", "パスワードを忘れました", "京都"};
        // The fixed seed makes the generator yield the same sequence in every run, so results can
        // be compared between runs. Adding or moving a random() call changes all the texts after
        // it.
        std::mt19937 random(2026);
        std::vector<MailDoc> out;
        out.reserve(kDocuments);
        for (int i = 0; i < kDocuments; i++) {
            MailDoc doc;
            // Drawn once per document, and both can be true. Then picks 0 to 7 give an accented
            // word and 8 to 14 a Japanese one; without accents, Japanese takes 0 to 14.
            bool accents = random() % 100 < 5, japanese = random() % 100 < 1;
            // The size is in bytes, not characters, and is tested before each word, so a text ends
            // at 2,000 bytes or slightly more.
            while (doc.text.size() < 2000) {
                unsigned pick = random() % 100;
                if (accents && pick < 8)
                    doc.text += accented[random() % 7];
                else if (japanese && pick < 15)
                    doc.text += cjk[random() % 4];
                else
                    doc.text += words[random() % (sizeof words / sizeof *words)];
                // Ten of the hundred picks (0, 11, 22 up to 99) end a sentence and a line, about
                // one word in ten.
                doc.text += (pick % 11 == 0) ? ".\n" : " ";
            }
            doc.docno = "a" + std::to_string(i + 1);
            // Five documents in a row share a qid: i = 0 to 4 gives 1, and i = 49999 gives 10000.
            doc.qid = std::to_string(i / 5 + 1);
            out.push_back(std::move(doc));
        }
        return out;
    }();
    return docs;
}

void BM_AddIndexText(benchmark::State& state)
{
    const std::vector<MailDoc>& docs = Documents();
    for (auto _ : state) {
        // A new folder for each iteration, so every round fills an empty index. It is declared
        // before the environment and therefore outlives it.
        hvtest::DbuTestFolder dir;
        SearchIndexEnvironment env;
        ConfigureTicketIndexEnvironment(&env, HV_INDEX_MEMORY_BYTES);
        SearchEngineError error;
        // Only a result of 1 counts as opened. Otherwise the error text is reported and the
        // benchmark returns before adding anything.
        if (OpenOrCreateRepository(&env, dir.File("hvtindex").c_str(), SearchIndexStatusMonitor, nullptr, false,
                                   &error) != 1) {
            state.SkipWithError(error.text.c_str());
            return;
        }
        for (int i = 0; i < kDocuments; i++) {
            // These pairs carry the same contents as value slots 0 to 5 in the Xapian benchmark,
            // so change both together. The 6 passed below must match the number of pairs.
            IndexMetadataPair pairs[] = {{"docno", docs[i].docno}, {"qid", docs[i].qid}, {"deptid", "2"}, {"kbid", "0"},
                                         {"isinternal", "0"},      {"ishidden", "0"}};
            AddIndexText(&env, docs[i].text, pairs, 6, &error);
            // Counting from i + 1 puts the first commit after 2,000 documents, at i = 1999, and
            // not after the first one.
            if ((i + 1) % kCommitEvery == 0) env.Commit(&error);
        }
        env.Close(&error);
    }
    state.SetItemsProcessed(state.iterations() * kDocuments);
}

void BM_XapianTermGenerator(benchmark::State& state)
{
    const std::vector<MailDoc>& docs = Documents();
    for (auto _ : state) {
        hvtest::DbuTestFolder dir;
        Xapian::WritableDatabase db(dir.File("hvtindex"), Xapian::DB_CREATE | Xapian::DB_BACKEND_GLASS);
        Xapian::TermGenerator generator;
        generator.set_stemmer(Xapian::Stem("english"));
        // STEM_ALL indexes only the stemmed forms, without the Z prefix that other strategies put
        // before them.
        generator.set_stemming_strategy(Xapian::TermGenerator::STEM_ALL);
        for (int i = 0; i < kDocuments; i++) {
            Xapian::Document doc;
            // A Xapian document is a reference-counted handle, so the terms the generator adds and
            // the values set on doc below end up in the same document. The call also restarts the
            // term positions for each text.
            generator.set_document(doc);
            generator.index_text(docs[i].text);
            doc.add_value(0, docs[i].docno);
            doc.add_value(1, docs[i].qid);
            doc.add_value(2, "2");
            doc.add_value(3, "0");
            doc.add_value(4, "0");
            doc.add_value(5, "0");
            // Boolean terms add nothing to the within-document frequency, so they leave the
            // document length unchanged. The first document gets the term Qa1.
            doc.add_boolean_term("Q" + docs[i].docno);
            doc.add_boolean_term("XK0");
            db.add_document(doc);
            if ((i + 1) % kCommitEvery == 0) db.commit();
        }
        // With the present counts the loop has already committed everything; this covers a
        // document count that is not a multiple of kCommitEvery.
        db.commit();
        db.close();
    }
    state.SetItemsProcessed(state.iterations() * kDocuments);
}

}  // namespace

// Both benchmarks run a fixed three rounds, so each side adds 150,000 documents and the rates rest
// on equal work.
BENCHMARK(BM_AddIndexText)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_XapianTermGenerator)->Unit(benchmark::kMillisecond)->Iterations(3);
