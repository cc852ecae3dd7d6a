"""The real-program jobs that the cost benchmarks (checkmode.py, profile.py)
run: every program of the real-program suite (tests/real/real.py) whose
input could be generated and whose command is installed, with its large
input, and the Python job with every object from the allocator."""
import importlib.util
import os
import random
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def load_suite():
    spec = importlib.util.spec_from_file_location("qx_real_suite", os.path.join(ROOT, "tests", "real", "real.py"))
    m = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(m)
    return m


def real_jobs(suite, work):
    """(label, command, input dir, environment function) for each job, the
    inputs generated under work."""
    jobs = []
    for name, (gen, _needs) in suite.PROGRAMS.items():
        d = os.path.join(work, name)
        os.makedirs(d)
        cmd = gen(d, "large", random.Random(1234))
        if shutil.which(cmd[0]) or os.path.exists(os.path.join(d, cmd[0])):
            jobs.append((name, cmd, d, suite.base_env))
    d = os.path.join(work, "python-malloc")
    os.makedirs(d)
    shutil.copy(os.path.join(HERE, "real", "py_workload.py"), d)
    jobs.append(("python-malloc", ["/usr/bin/python3", "py_workload.py", "3"], d,
                 lambda rd: dict(suite.base_env(rd), PYTHONMALLOC="malloc")))
    return jobs
