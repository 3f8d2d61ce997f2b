#!/usr/bin/env python3
"""Checks that the Kubernetes manifests under deploy/kubernetes/ fit together and fit
the relay configuration they ship:

- the ConfigMap's config.toml passes the relay's own `--check`;
- both probes ask /healthz on the port the ConfigMap's [metrics] listen_addr names;
- the Service and the container agree with [network.socket] listen_addr;
- the grace period exceeds the ConfigMap's shutdown.drain_timeout_ms;
- the PodDisruptionBudget and the Service select the Deployment's pods;
- the Service keeps the players' addresses (externalTrafficPolicy: Local) and the
  relay expects PROXY headers from a trusted network.

Usage: check_kubernetes.py --manifests deploy/kubernetes --binary path/to/vardel-korvu
"""

import argparse
import pathlib
import subprocess
import sys
import tempfile
import tomllib

import yaml


def port_of(address):
    """The port of "host:port" or "[v6]:port"."""
    return int(address.rsplit(":", 1)[1])


def load(manifests):
    kustomization = yaml.safe_load((manifests / "kustomization.yaml").read_text())
    by_kind = {}
    for name in kustomization["resources"]:
        for doc in yaml.safe_load_all((manifests / name).read_text()):
            if doc is None:
                continue
            if doc["kind"] in by_kind:
                raise SystemExit(f"two {doc['kind']} documents; this check expects one of each")
            by_kind[doc["kind"]] = doc
    listed = set(kustomization["resources"])
    present = {p.name for p in manifests.glob("*.yaml")} - {"kustomization.yaml"}
    if listed != present:
        raise SystemExit(f"kustomization.yaml lists {sorted(listed)}, the folder holds {sorted(present)}")
    return by_kind


def selects(selector, labels):
    return bool(selector) and all(labels.get(k) == v for k, v in selector.items())


def check(by_kind, binary):
    failures = []

    def expect(condition, text):
        if not condition:
            failures.append(text)

    for kind in ("ConfigMap", "Deployment", "Service", "PodDisruptionBudget"):
        if kind not in by_kind:
            return [f"no {kind}"]
    config_map, deployment, service, pdb = (by_kind[k] for k in ("ConfigMap", "Deployment", "Service", "PodDisruptionBudget"))

    toml_text = config_map["data"]["config.toml"]
    config = tomllib.loads(toml_text)
    metrics_port = port_of(config["metrics"]["listen_addr"])
    player_port = port_of(config["network"]["socket"]["listen_addr"])
    drain_ms = config["shutdown"]["drain_timeout_ms"]
    expect(config["network"]["proxy_protocol"]["trusted_proxies"],
           "network.proxy_protocol.trusted_proxies names the balancer's network")

    # The relay must accept the file as it is shipped.
    with tempfile.TemporaryDirectory() as work:
        pathlib.Path(work, "config.toml").write_text(toml_text)
        result = subprocess.run([binary, "--check"], cwd=work, capture_output=True, text=True, timeout=60,
                                env={"ASAN_OPTIONS": "detect_leaks=0"})
        expect(result.returncode == 0 and "config.toml is valid" in result.stdout,
               f"the ConfigMap's config.toml fails --check: {result.stdout}{result.stderr}")

    spec = deployment["spec"]
    pod = spec["template"]
    pod_labels = pod["metadata"]["labels"]
    expect(selects(spec["selector"]["matchLabels"], pod_labels), "the Deployment's selector matches its pods")
    (container,) = pod["spec"]["containers"]
    ports = {p["name"]: p["containerPort"] for p in container["ports"]}

    def resolve(port):
        return ports.get(port) if isinstance(port, str) else port

    for probe in ("readinessProbe", "livenessProbe"):
        get = container.get(probe, {}).get("httpGet", {})
        expect(get.get("path") == "/healthz", f"{probe} asks /healthz")
        expect(resolve(get.get("port")) == metrics_port,
               f"{probe} asks the metrics port {metrics_port}, not {get.get('port')}")
    expect(ports.get("minecraft") == player_port, f"the container's minecraft port is {player_port}")

    grace = pod["spec"].get("terminationGracePeriodSeconds", 30)
    expect(grace * 1000 > drain_ms, f"terminationGracePeriodSeconds ({grace}) exceeds the drain period ({drain_ms} ms)")

    mounts = {m["name"]: m["mountPath"] for m in container.get("volumeMounts", [])}
    volumes = {v["name"]: v for v in pod["spec"].get("volumes", [])}
    config_volumes = [n for n, v in volumes.items() if v.get("configMap", {}).get("name") == config_map["metadata"]["name"]]
    expect(len(config_volumes) == 1 and mounts.get(config_volumes[0]) == container.get("workingDir"),
           "the ConfigMap is mounted at the container's working directory, where the relay reads config.toml")

    expect(selects(pdb["spec"]["selector"]["matchLabels"], pod_labels), "the PodDisruptionBudget selects the Deployment's pods")
    expect("maxUnavailable" in pdb["spec"] or "minAvailable" in pdb["spec"], "the PodDisruptionBudget sets a bound")

    expect(service["spec"].get("type") == "LoadBalancer", "the Service is a LoadBalancer")
    expect(service["spec"].get("externalTrafficPolicy") == "Local", "the Service has externalTrafficPolicy: Local")
    expect(selects(service["spec"]["selector"], pod_labels), "the Service selects the Deployment's pods")
    for port in service["spec"]["ports"]:
        expect(resolve(port.get("targetPort", port["port"])) == player_port,
               f"the Service's port {port['port']} leads to the player port {player_port}")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--manifests", type=pathlib.Path, required=True)
    parser.add_argument("--binary", required=True)
    args = parser.parse_args()
    failures = check(load(args.manifests), str(pathlib.Path(args.binary).resolve()))
    for failure in failures:
        print(f"FAIL: {failure}")
    if failures:
        return 1
    print("Kubernetes manifests: consistent")
    return 0


if __name__ == "__main__":
    sys.exit(main())
