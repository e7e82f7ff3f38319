# One persistent interpreter of a local sandbox: reads one JSON request per line on stdin, runs its
# code in a namespace kept between runs and writes JSON events on stdout as they happen.
import ast
import io
import json
import os
import sys
import traceback

_protocol = sys.stdout


def emit(event):
    _protocol.write(json.dumps(event) + "\n")
    _protocol.flush()


class LineStream(io.TextIOBase):
    """Hands every complete line over at once; a partial line waits for its end or the run's end."""

    def __init__(self, name):
        self.name = name
        self.pending = ""

    def writable(self):
        return True

    def write(self, text):
        self.pending += text
        while "\n" in self.pending:
            line, self.pending = self.pending.split("\n", 1)
            emit({"type": self.name, "text": line + "\n"})
        return len(text)

    def flush(self):
        if self.pending:
            emit({"type": self.name, "text": self.pending})
            self.pending = ""


namespace = {"__name__": "__main__"}
count = 0
for raw in sys.stdin:
    request = json.loads(raw)
    count += 1
    emit({"type": "number_of_executions", "execution_count": count})
    out, err = LineStream("stdout"), LineStream("stderr")
    saved_env = dict(os.environ)
    os.environ.update(request.get("env") or {})
    sys.stdout, sys.stderr = out, err
    try:
        tree = ast.parse(request["code"], "<cell>", "exec")
        last = None
        if tree.body and isinstance(tree.body[-1], ast.Expr):
            last = ast.Expression(tree.body.pop().value)
        exec(compile(tree, "<cell>", "exec"), namespace)
        if last is not None:
            value = eval(compile(last, "<cell>", "eval"), namespace)
            if value is not None:
                out.flush()
                err.flush()
                emit({"type": "result", "text": repr(value), "is_main_result": True})
    except BaseException as error:  # noqa: BLE001 - the cell's own failure, reported to the caller
        out.flush()
        err.flush()
        lines = traceback.format_exception(type(error), error, error.__traceback__.tb_next)
        emit({"type": "error", "name": type(error).__name__, "value": str(error), "traceback": "".join(lines)})
    finally:
        out.flush()
        err.flush()
        sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
        os.environ.clear()
        os.environ.update(saved_env)
    emit({"type": "done"})
