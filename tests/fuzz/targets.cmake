# The libFuzzer targets, one line each:
#
#   corund_fuzz(NAME HARNESS <file> [SEEDS <folder>] [SOURCES <file>...] PACKAGES <package>... [LIBS <library>...])
#
# HARNESS and SEEDS are relative to tests/; PACKAGES are folders of src/,
# built with the sanitizers for the fuzzers alone (list the packages they
# use too); SOURCES are single files of src/ for a harness that needs only
# part of a package; LIBS are system libraries they link (re2 for -lre2).
corund_fuzz(agentproto_frame_fuzz HARNESS agentproto/frame_fuzz.cpp SEEDS agentproto/fuzz_corpus PACKAGES agentproto base)
corund_fuzz(permissions_classify_fuzz HARNESS permissions/classify_fuzz.cpp SEEDS permissions/fuzz_corpus PACKAGES permissions platform base LIBS re2 crypto)
corund_fuzz(classifier_tokenizer_fuzz HARNESS classifier/tokenizer_fuzz.cpp SEEDS classifier/tokenizer_fuzz_corpus SOURCES classifier/wordpiece.cpp PACKAGES base LIBS icuuc)
