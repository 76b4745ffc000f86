# The libFuzzer targets, one line each:
#
#   corund_fuzz(NAME HARNESS <file> [SEEDS <folder>] [SOURCES <file>...] PACKAGES <package>... [LIBS <library>...])
#
# HARNESS and SEEDS are relative to tests/; PACKAGES are folders of src/
# (with their sub-folders), built with the sanitizers for the fuzzers alone
# (list the packages they use too); SOURCES are single files of src/ for a
# harness that needs only part of a package; LIBS are system libraries they
# link (re2 for -lre2); RUNS is the number of inputs the CTest test runs (20,000 unless set).
corund_fuzz(agentproto_frame_fuzz HARNESS agentproto/frame_fuzz.cpp SEEDS agentproto/fuzz_corpus PACKAGES agentproto base)
corund_fuzz(permissions_classify_fuzz HARNESS permissions/classify_fuzz.cpp SEEDS permissions/fuzz_corpus PACKAGES permissions platform base LIBS re2 crypto)
corund_fuzz(classifier_tokenizer_fuzz HARNESS classifier/tokenizer_fuzz.cpp SEEDS classifier/tokenizer_fuzz_corpus SOURCES classifier/wordpiece.cpp classifier/icu.cpp PACKAGES base)
corund_fuzz(acp_fuzz HARNESS runtimes/acp/acp_fuzz.cpp SEEDS runtimes/acp/fuzz_corpus SOURCES runtimes/acp/acp_conn.cpp runtimes/acp/acp_translator.cpp runtimes/claude_proc.cpp runtimes/claude/claude_stream.cpp runtimes/log.cpp runtimes/file_image.cpp runtimes/git_activity.cpp runtimes/edited_files.cpp runtimes/paths.cpp runtimes/json_text.cpp runtimes/tool_labels.cpp platform/fd.cpp platform/sys_error.cpp PACKAGES observability agentproto base LIBS re2 crypto)
corund_fuzz(config_yaml_fuzz HARNESS yamlconfig/config_fuzz.cpp SEEDS yamlconfig/fuzz_corpus SOURCES manager/config.cpp manager/prompts.cpp descriptor/yaml_config.cpp descriptor/types.cpp PACKAGES yamlconfig base LIBS yaml-cpp)
corund_fuzz(coordinator_reply_fuzz HARNESS global/coordinator_fuzz.cpp SEEDS global/coordinator_fuzz_corpus SOURCES global/coordinator_reply.cpp classifier/icu.cpp PACKAGES agentproto base LIBS re2)
corund_fuzz(skillsparser_fuzz HARNESS skillsparser/skillsparser_fuzz.cpp SEEDS skillsparser/fuzz_corpus PACKAGES skillsparser base LIBS re2 gumbo)
corund_fuzz(desktop_link_fuzz HARNESS desktopservices/link_fuzz.cpp SEEDS desktopservices/link_fuzz_corpus SOURCES desktopservices/link.cpp PACKAGES hosturl base)
corund_fuzz(device_paths_fuzz HARNESS device/paths_fuzz.cpp SEEDS device/paths_fuzz_corpus SOURCES device/paths.cpp device/identity.cpp device/rooted.cpp device/failures.cpp device/wire.cpp PACKAGES platform base LIBS crypto dl)
