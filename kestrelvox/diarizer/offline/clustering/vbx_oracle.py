"""The numpy oracle of VBx refinement, its update equations written out, run
by VBxClustering.NumpyOracle (vbx_clustering_test.cpp).

Random rho features, warm-start ids and psi vectors (some of the wrong
length, which means identity); gamma, pi and every ELBO must agree within
1e-9 relative, and the iteration count must be the same.

Usage:
  vbx_oracle.py problems        prints the problems, four lines each:
      <T> <D> <psi count> <max iterations> <tolerance> <Fa> <Fb>
      <psi values>
      <T x D features>
      <T initial cluster ids>
  vbx_oracle.py check ANSWERS   checks the answers to the same problems,
      three lines each: "elbos <n> ...", "pi <S> ...", "gamma <T*S> ...".
"""

import sys

import numpy as np

LOG_2PI = 1.8378770664093453


def vbx(x, ids, psi, max_iterations, eps, fa, fb):
    t, d = x.shape
    phi = psi if len(psi) == d else np.ones(d)
    labels = sorted(set(ids))
    s = max(1, len(labels))
    gamma = np.zeros((t, s))
    for row, i in enumerate(ids):
        gamma[row, min(max(i, 0), s - 1)] = 1.0
    v = 7.0 * gamma
    e = np.exp(v - v.max(axis=1, keepdims=True))
    gamma = e / e.sum(axis=1, keepdims=True)
    gamma = gamma / gamma.sum(axis=1, keepdims=True)
    pi = np.full(s, 1.0 / s)
    phi = np.maximum(phi, 1e-12)
    rho = x * np.sqrt(phi)
    g = -0.5 * (np.sum(x * x, axis=1) + d * LOG_2PI)
    elbos = []
    for i in range(max_iterations):
        n = gamma.sum(axis=0)
        inv_l = 1.0 / (1.0 + (fa / fb) * n[:, None] * phi[None, :])
        alpha = (fa / fb) * inv_l * (gamma.T @ rho)
        q = ((inv_l + alpha ** 2) * phi).sum(axis=1)
        log_p = fa * (rho @ alpha.T - 0.5 * q[None, :] + g[:, None])
        v = log_p + np.log(np.maximum(pi, 1e-8))[None, :]
        m = v.max(axis=1, keepdims=True)
        e = np.exp(v - m)
        z = e.sum(axis=1, keepdims=True)
        gamma = e / z
        evidence = np.sum(m[:, 0] + np.log(z[:, 0]))
        pi = gamma.sum(axis=0)
        pi = pi / pi.sum()
        elbo = evidence + fb * 0.5 * (np.sum(np.log(inv_l)) - np.sum(inv_l) - np.sum(alpha ** 2) + s * d)
        elbos.append(elbo)
        if i > 0 and abs(elbo - elbos[-2]) < eps:
            break
    return np.array(elbos), pi, gamma


def close(a, b):
    return a.shape == b.shape and np.all(np.abs(a - b) <= 1e-9 * np.maximum(1.0, np.abs(b)))


def cases_and_problems():
    """Every case and the text of its problem, the same on every call."""
    rng = np.random.default_rng(3)
    cases = []
    text = []
    for trial in range(40):
        t = int(rng.integers(1, 201))
        d = int(rng.choice([16, 128]))
        s = int(rng.integers(1, 7))
        centres = rng.standard_normal((s, d)) * 2.0
        ids = rng.integers(0, s, t)
        x = centres[ids] + rng.standard_normal((t, d))
        warm = [int(i) for i in rng.integers(0, s, t)] if trial % 3 else [int(i) for i in ids]
        psi = rng.uniform(0.05, 5.0, d if trial % 7 else d - 1)
        iterations = int(rng.choice([1, 5, 20]))
        eps = float(rng.choice([1e-4, 1e-8]))
        fa, fb = float(rng.choice([0.07, 0.3])), float(rng.choice([0.8, 3.0]))
        cases.append((x, warm, psi, iterations, eps, fa, fb))
        text.append(f"{t} {d} {len(psi)} {iterations} {eps!r} {fa!r} {fb!r}")
        text.append(" ".join(repr(float(v)) for v in psi))
        text.append(" ".join(repr(float(v)) for v in x.ravel()))
        text.append(" ".join(str(i) for i in warm))
    return cases, text


def main():
    cases, text = cases_and_problems()
    if sys.argv[1:] == ["problems"]:
        print("\n".join(text))
        return 0

    with open(sys.argv[2]) as answers:
        out = answers.read().splitlines()
    if len(out) != 3 * len(cases):
        print(f"{len(out)} answer lines to {len(cases)} problems of three lines each")
        return 1
    failures = 0
    for k, case in enumerate(cases):
        lines = out[3 * k:3 * k + 3]
        ours = [np.array([float(v) for v in line.split()[2:]]) for line in lines]
        elbos, pi, gamma = vbx(*case)
        if len(ours[0]) != len(elbos):
            print(f"case {k}: {len(ours[0])} iterations, numpy {len(elbos)}")
            failures += 1
        elif not (close(ours[0], elbos) and close(ours[1], pi) and close(ours[2], gamma.ravel())):
            print(f"case {k}: values differ")
            failures += 1
    print(f"{len(cases) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
