#!/usr/bin/env python3
"""Writes the seed corpora of fuzz/corpus/ from the test fixtures and a few hand-made inputs.

Run once after changing a target's input format; the seeds are committed. Each seed is named by
what it holds, so a reader can tell them apart."""
import os
import pathlib

root = pathlib.Path(__file__).resolve().parent.parent
fixtures = root / "tests" / "fixtures"
corpus = root / "fuzz" / "corpus"


def seed(target, name, data):
    d = corpus / target
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data if isinstance(data, bytes) else data.encode())


# jsonrpc: flags byte (see fuzz_jsonrpc.cpp), optional target line, body.
bodies = {
    "initialize": '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","clientInfo":{"name":"c","version":"1"}}}',
    "list": '{"jsonrpc":"2.0","id":"a","method":"tools/list"}',
    "call": '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"execute_command","arguments":{"command":"df","args":"-h"}}}',
    "call_fail": '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"install_package","arguments":{"package":"htop","fail":1}}}',
    "direct": '{"jsonrpc":"2.0","id":4,"method":"list_containers","params":{"all":"true"}}',
    "ping": '{"jsonrpc":"2.0","id":null,"method":"ping"}',
    "notification": '{"jsonrpc":"2.0","method":"notifications/initialized"}',
    "version": '{"jsonrpc":"1.0","id":5,"method":"ping"}',
    "trailing": '{"jsonrpc":"2.0","id":6,"method":"ping"} garbage',
}
for name, body in bodies.items():
    seed("jsonrpc", f"open_{name}", b"\x00" + body.encode())
    seed("jsonrpc", f"keyed_bearer_{name}", bytes([0x01 | (2 << 3)]) + body.encode())
seed("jsonrpc", "keyed_nokey", b"\x01" + bodies["list"].encode())
seed("jsonrpc", "keyed_wrong", bytes([0x01 | (3 << 3)]) + bodies["call"].encode())
seed("jsonrpc", "origin", bytes([0x04 | (1 << 3) | 0x01]) + bodies["call"].encode())
seed("jsonrpc", "debug_call", b"\x02" + bodies["call"].encode())
seed("jsonrpc", "get", bytes([0x40]) + bodies["list"].encode())
for i, target in enumerate(["/mcp/health", "/mcp/tools/../health?x=1", "//mcp//tools/", "/mcp/health/%0aforged",
                            "http://h/mcp/tools?api_key=k", "/nowhere"]):
    seed("jsonrpc", f"target_{i}", bytes([0x20]) + target.encode() + b"\n" + bodies["list"].encode())

# json: mode byte 0 + text; odd mode bytes build values.
texts = {
    "object": '{"b":[1,2.5,-0,1e-7,1e21,true,false,null],"a":{"x":"\\u003c\\u2028\\ud83d\\ude00"}}',
    "numbers": '[0.1,123456789012345678901234567890,5e-324,1.7976931348623157e308,-2e-308]',
    "strings": '["\\"\\\\\\/\\b\\f\\n\\r\\t","\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80","\xff\xfe"]',
    "nested": "[" * 40 + "]" * 40,
    "dupes": '{"k":1,"K":2,"k":3}',
    "trailing": '{"a":1} {"b":2}',
}
for name, text in texts.items():
    seed("json", name, b"\x00" + text.encode("utf-8", "surrogateescape"))
seed("json", "built", bytes([1, 6, 3, 2, ord("a"), 2, 0, 0, 0, 0, 0, 0, 0xf8, 0x7f, 4, 2, 0xff, ord("x")]))

# config: the demo configuration and a full one.
seed("config", "demo", (root / "demo" / "config.yaml").read_bytes())
seed("config", "full", """server:
    name: web-1
    id: "0042"
heartbeat_webhook_url: https://hooks.example/hb?x=1&y=2
interval_seconds: 30
timezone: UTC
monitoring:
    enabled: true
    interval_seconds: 60
    webhook_url: 'https://hooks.example/alert'
    thresholds:
        cpu_percent: 80.5
        memory_percent: 85
        disk_percent: 90
        swap_percent: 20
    network:
        enabled: yes
        baseline_window: 12
        deviation_multiplier: 3.5
        duration_seconds: 300
mcp:
    enabled: true
    port: 3000
    api_key: "s3cr#t: x"
    debug: false
container_deploy:
    allowed_image_prefixes:
        - registry.example/
        - "docker.io/library/"
""")
seed("config", "bad_types", "server: {id: [1], name: {a: b}}\ninterval_seconds: 1e3\nmcp: {port: 0x10}\n")
seed("config", "anchors", "a: &x {id: 1}\nserver: *x\nheartbeat_webhook_url: !!str 12\n")

# apt: package line + dry-run output.
for f in sorted((fixtures / "apt").glob("*.out")):
    pkg = f.stem.split("-")[0]
    seed("apt", f.stem, pkg.encode() + b"\n" + f.read_bytes())

# proc: parser byte + file text (see fuzz_proc.cpp).
proc_files = {0: "stat", 1: "meminfo", 2: "1/mountinfo", 3: "filesystems", 4: "net/dev", 7: "uptime"}
for tree in sorted((fixtures / "proc").iterdir()):
    p = tree / "proc"
    for sel, rel in proc_files.items():
        f = p / rel
        if f.is_file():
            data = f.read_bytes()
            if sel == 0:
                data = data + b"\0" + data
            seed("proc", f"{tree.name}_{rel.replace('/', '_')}", bytes([sel]) + data)
    for pid in sorted(x for x in p.iterdir() if x.name.isdigit()):
        for sel, rel in ((5, "stat"), (6, "status")):
            f = pid / rel
            if f.is_file():
                seed("proc", f"{tree.name}_{pid.name}_{rel}", bytes([sel]) + f.read_bytes())

# du: `du -sh` lines.
seed("du", "sizes", b"4.0K\t/var/log/apt\n1.2G\t/var/log/journal\n12M\t/var/log/with two  blanks\n\n  \nbad\n")
seed("du", "odd", b"  8.0K   /tmp/a b\r\n\t\n4.0K\t-\n\xff\xfe\t/x\x00y\n")

# docker: parser byte + output (see fuzz_docker.cpp).
seed("docker", "ps", b"\x00" + b"3f4b2c1d9e8a|web|nginx:latest|Up 2 weeks|running|2024-01-01 10:00:00 +0000 UTC\n"
     b"9a8b7c6d5e4f|db|postgres:16|Exited (0) 3 days ago|exited|2023-12-01 09:00:00 +0000 UTC|extra\nshort|line\n")
seed("docker", "ports", b"\x01" + b"web|0.0.0.0:8080->80/tcp, :::8080->80/tcp, 127.0.0.1:9000->9000/tcp\n"
     b"db|5432/tcp\ndns|0.0.0.0:53->53/udp, [::]:53->53/udp\nnone|\n")
seed("docker", "bindings", b"\x02" + b"0.0.0.0:8000-8002->8000-8002/tcp, [::]:443->443/tcp, 0.0.0.0:1->2/sctp")
seed("docker", "stats", b"\x03" + b"0.50%|10.5MiB / 1.944GiB|0.53%|1.2kB / 648B|0B / 0B\n")
for f in sorted((fixtures / "docker").glob("inspect*.json")):
    if "redacted" not in f.name:
        seed("docker", f.stem, b"\x04" + f.read_bytes())
seed("docker", "inspect_small", b"\x04" + b'[{"Id":"x","Config":{"Env":["A=1","B","C=x=y",""],"Image":"i"},"Env":["D=2"]}]\n')

# http: raw bytes of one connection (see fuzz_http.cpp; "X-Key: good" is the key).
post = "POST /mcp/tools HTTP/1.1\r\nHost: h\r\n"
seed("http", "get", "GET /mcp/health HTTP/1.1\r\nHost: h\r\n\r\n")
seed("http", "post_length", post + "X-Key: good\r\nContent-Length: 5\r\n\r\nhello")
seed("http", "chunked_trailer", post + "X-Key: good\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Key: good\r\nX-Trailer: t\r\n\r\n")
seed("http", "coding_gzip_chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
seed("http", "coding_xchunked", post + "Transfer-Encoding: xchunked\r\n\r\nGET /mcp/health HTTP/1.1\r\nHost: h\r\n\r\n")
seed("http", "coding_twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
seed("http", "host_twice", "GET /mcp/health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n")
seed("http", "continue_keyed", post + "X-Key: good\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}")
seed("http", "continue_nokey", post + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n{}")
seed("http", "pipelined", "GET /mcp/health HTTP/1.1\r\nHost: h\r\n\r\n" + post + "X-Key: good\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}")
seed("http", "length_and_chunked", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
seed("http", "http10", "GET /mcp/health HTTP/1.0\r\n\r\n")

# tasks: flags byte (see fuzz_tasks.cpp: revision in bits 0-1, events 0x04, no routing headers
# 0x08, the other key 0x10), then one JSON-RPC body per line; "$T" is the last task id named.
extension = ('"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientInfo":'
             '{"name":"f","version":"1"},"io.modelcontextprotocol/clientCapabilities":{"extensions":'
             '{"io.modelcontextprotocol/tasks":{}}}}')
task_call = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"host_logs","arguments":{"lines":5},"task":{"ttl":60000}}}'
sequences = {
    "core_get_result_list_cancel": (2, [task_call,
                                        '{"jsonrpc":"2.0","id":2,"method":"tasks/get","params":{"taskId":"$T"}}',
                                        '{"jsonrpc":"2.0","id":3,"method":"tasks/result","params":{"taskId":"$T"}}',
                                        '{"jsonrpc":"2.0","id":4,"method":"tasks/list","params":{"cursor":"x"}}',
                                        '{"jsonrpc":"2.0","id":5,"method":"tasks/cancel","params":{"taskId":"$T"}}']),
    "core_failing_tool": (2, ['{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"install_package","arguments":{"package":"htop","fail":1},"task":{}}}',
                              '{"jsonrpc":"2.0","id":2,"method":"tasks/result","params":{"taskId":"$T"}}']),
    "extension_get_update": (3, ['{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"top_directories","arguments":{},' + extension + '}}',
                                 '{"jsonrpc":"2.0","id":2,"method":"tasks/get","params":{"taskId":"$T",' + extension + '}}',
                                 '{"jsonrpc":"2.0","id":3,"method":"tasks/update","params":{"taskId":"$T",' + extension + '}}',
                                 '{"jsonrpc":"2.0","id":4,"method":"tasks/cancel","params":{"taskId":"$T",' + extension + '}}']),
    "streamed_progress": (2 | 0x04, ['{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"host_logs","arguments":{"lines":5},"_meta":{"progressToken":"p"}}}',
                                     '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"disk_usage","arguments":{},"_meta":{"progressToken":18446744073709551615}}}']),
    "streamed_task": (2 | 0x04, ['{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"host_logs","arguments":{},"task":{},"_meta":{"progressToken":1}}}',
                                 '{"jsonrpc":"2.0","id":2,"method":"tasks/result","params":{"taskId":"$T","_meta":{"progressToken":2}}}']),
    "other_key": (2 | 0x10, [task_call, '{"jsonrpc":"2.0","id":2,"method":"tasks/get","params":{"taskId":"$T"}}']),
    "undeclared": (0, [task_call, '{"jsonrpc":"2.0","id":2,"method":"tasks/get","params":{"taskId":"$T"}}']),
}
for name, (flags, lines) in sequences.items():
    seed("tasks", name, bytes([flags]) + "\n".join(lines).encode())
