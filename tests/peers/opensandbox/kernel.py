"""One persistent Python interpreter of the local OpenSandbox: runs code sent as JSON lines on stdin
in one namespace and reports, as JSON lines on the original stdout, each write to stdout/stderr as it
happens, the value of a final expression, an error with its traceback, and the end of each run.
SIGINT raises KeyboardInterrupt in the running code."""
import ast
import json
import os
import signal
import sys
import threading
import traceback

OUT = os.fdopen(os.dup(1), "w", buffering=1, encoding="utf-8")
LOCK = threading.Lock()


def send(message):
    with LOCK:
        OUT.write(json.dumps(message) + "\n")
        OUT.flush()


class Stream:
    def __init__(self, name):
        self.name = name

    def write(self, text):
        if text:
            send({"type": self.name, "text": text})
        return len(text)

    def flush(self):
        pass

    def isatty(self):
        return False


sys.stdout = Stream("stdout")
sys.stderr = Stream("stderr")
NAMESPACE = {"__name__": "__main__"}
COUNT = 0


def run(code):
    global COUNT
    COUNT += 1
    send({"type": "execution_count", "execution_count": COUNT})
    try:
        tree = ast.parse(code, "<cell>", "exec")
        last = None
        if tree.body and isinstance(tree.body[-1], ast.Expr):
            last = ast.Expression(tree.body.pop().value)
        exec(compile(tree, "<cell>", "exec"), NAMESPACE)
        if last is not None:
            value = eval(compile(last, "<cell>", "eval"), NAMESPACE)
            if value is not None:
                send({"type": "result", "text": repr(value)})
    except BaseException as e:  # noqa: BLE001 - every failure of user code is reported
        lines = traceback.format_exception(type(e), e, e.__traceback__)
        send({"type": "error", "ename": type(e).__name__, "evalue": str(e), "traceback": lines})


def main():
    signal.signal(signal.SIGINT, signal.default_int_handler)
    stdin = sys.stdin
    while True:
        try:
            line = stdin.readline()
        except KeyboardInterrupt:
            continue
        if not line:
            return
        try:
            request = json.loads(line)
            run(request["code"])
        except KeyboardInterrupt:
            pass
        send({"type": "done"})


main()
