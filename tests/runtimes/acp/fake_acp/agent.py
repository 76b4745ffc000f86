#!/usr/bin/python3
# A scripted ACP agent for the runtime tests: it speaks JSON-RPC over its
# standard input and output like a real agent and does, on demand, what
# real agents will not: exit early, write malformed or huge lines, answer
# with an error object. FAKE_ACP_SCENARIO picks the behaviour;
# FAKE_ACP_LOG, when set, receives every message it read (one JSON line
# each) so a test can check what the daemon sent.
import json
import os
import subprocess
import sys
import time

scenario = os.environ.get("FAKE_ACP_SCENARIO", "plain")
log_path = os.environ.get("FAKE_ACP_LOG")
out = sys.stdout


def send(obj):
    out.write(json.dumps(obj) + "\n")
    out.flush()


def log(obj):
    if log_path:
        with open(log_path, "a") as f:
            f.write(json.dumps(obj) + "\n")


def update(sid, upd):
    send({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": sid, "update": upd}})


def chunk(sid, text, mid=None):
    u = {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": text}}
    if mid:
        u["messageId"] = mid
    update(sid, u)


next_id = 1000


def request(method, params):
    """Sends a request and reads until its response, logging what comes."""
    global next_id
    next_id += 1
    rid = next_id
    send({"jsonrpc": "2.0", "id": rid, "method": method, "params": params})
    for line in sys.stdin:
        msg = json.loads(line)
        log(msg)
        if msg.get("id") == rid and "method" not in msg:
            return msg
        if msg.get("method") == "session/cancel":
            continue
    return None


def main():
    sessions = {}
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        msg = json.loads(line)
        log(msg)
        method = msg.get("method")
        mid = msg.get("id")
        params = msg.get("params") or {}
        if method == "initialize":
            if scenario == "exit_early":
                sys.stderr.write("fake agent: no configuration found\n")
                sys.stderr.flush()
                sys.exit(3)
            if scenario == "malformed":
                out.write("this is not json\n")
                out.write('{"id": 1, "result": {}}\n')  # no jsonrpc member
                out.write('["jsonrpc"]\n')
                out.write("\n")
                out.flush()
            if scenario == "hang_setup":
                continue
            caps = {"loadSession": scenario in ("load", "load_fails"), "mcpCapabilities": {"http": True}}
            send({"jsonrpc": "2.0", "id": mid, "result": {"protocolVersion": 1, "agentCapabilities": caps}})
        elif method == "session/new":
            if scenario == "auth_error":
                send({"jsonrpc": "2.0", "id": mid,
                      "error": {"code": -32000, "message": "Authentication required",
                                "data": {"details": "no key"}}})
                continue
            if scenario == "no_session_id":
                send({"jsonrpc": "2.0", "id": mid, "result": {}})
                continue
            sid = "sess-%d" % (len(sessions) + 1)
            sessions[sid] = True
            result = {"sessionId": sid}
            if scenario in ("model_option", "model_refused"):
                result["configOptions"] = [
                    {"id": "mode", "name": "Mode", "category": "mode", "type": "select", "currentValue": "ask",
                     "options": [{"value": "ask", "name": "Ask"}]},
                    {"id": "model", "name": "Model", "category": "model", "type": "select",
                     "currentValue": "fast-1",
                     "options": [{"group": "Fast", "name": "Fast", "options": [{"value": "fast-1", "name": "Fast 1"}]},
                                 {"group": "Smart", "name": "Smart",
                                  "options": [{"value": "vendor/smart-2", "name": "Smart 2"}]}]}]
            if scenario == "models_block":
                result["models"] = {"availableModels": [{"modelId": "m-a", "name": "A"},
                                                        {"modelId": "m-b", "name": "B"}],
                                    "currentModelId": "m-a"}
            send({"jsonrpc": "2.0", "id": mid, "result": result})
        elif method == "session/load":
            sid = params.get("sessionId")
            if scenario == "load_fails":
                send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32002, "message": "session not found"}})
                continue
            # The replayed history must not become events of this run.
            chunk(sid, "old answer from the history", "old-msg")
            sessions[sid] = True
            send({"jsonrpc": "2.0", "id": mid, "result": None})
        elif method in ("session/set_config_option", "session/set_model"):
            if scenario == "model_refused":
                send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32602, "message": "unknown model"}})
            else:
                send({"jsonrpc": "2.0", "id": mid, "result": {}})
        elif method == "session/prompt":
            sid = params.get("sessionId")
            if scenario == "big_line":
                chunk(sid, "x" * (3 * 1024 * 1024), "big")
                chunk(sid, "tail", "big")
                send({"jsonrpc": "2.0", "id": mid, "result": {"stopReason": "end_turn"}})
            elif scenario in ("permission", "cancel"):
                if scenario == "cancel":
                    # A helper in the agent's group, which must not outlive the run.
                    child = subprocess.Popen(["sleep", "300"])
                    if os.environ.get("FAKE_ACP_CHILD_PID"):
                        with open(os.environ["FAKE_ACP_CHILD_PID"], "w") as f:
                            f.write(str(child.pid))
                answer = request("session/request_permission", {
                    "sessionId": sid,
                    "toolCall": {"toolCallId": "t1", "title": "Run rm -rf build", "kind": "execute",
                                 "rawInput": {"command": ["rm", "-rf", "build"]}},
                    "options": [{"optionId": "yes", "name": "Allow", "kind": "allow_once"},
                                {"optionId": "always", "name": "Always", "kind": "allow_always"},
                                {"optionId": "no", "name": "Reject", "kind": "reject_once"}]})
                outcome = (answer or {}).get("result", {}).get("outcome", {})
                chunk(sid, "permission:" + outcome.get("outcome", "") + ":" + outcome.get("optionId", ""), "m1")
                send({"jsonrpc": "2.0", "id": mid,
                      "result": {"stopReason": "cancelled" if outcome.get("outcome") == "cancelled" else "end_turn"}})
            elif scenario == "prompt_error":
                send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32603, "message": "Internal error",
                                                              "data": "model overloaded"}})
            elif scenario == "exit_in_prompt":
                sys.stderr.write("fake agent: crashed\n")
                sys.stderr.flush()
                os._exit(1)
            else:
                chunk(sid, "Hello ", "m1")
                update(sid, {"sessionUpdate": "agent_thought_chunk", "content": {"type": "text", "text": "hmm"}})
                update(sid, {"sessionUpdate": "tool_call", "toolCallId": "c1", "title": "Read notes.txt",
                             "kind": "read", "status": "pending", "locations": [{"path": "notes.txt"}]})
                update(sid, {"sessionUpdate": "tool_call_update", "toolCallId": "c1", "status": "completed",
                             "content": [{"type": "content", "content": {"type": "text", "text": "notes"}}]})
                chunk(sid, "world.", "m2")
                send({"jsonrpc": "2.0", "id": mid,
                      "result": {"stopReason": "end_turn", "usage": {"inputTokens": 10, "outputTokens": 5,
                                                                    "cachedReadTokens": 2}}})
        elif method == "session/cancel":
            pass
        elif mid is not None:
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "method not found"}})


main()
