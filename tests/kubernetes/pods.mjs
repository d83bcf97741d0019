// Writes the pods that rendered manifests run, as Pod documents for podman
// kube play: a Pod as it is, the pod template of a DaemonSet or Job as a Pod
// named after its workload (a DaemonSet's restarts its container, as
// Kubernetes does; a Job's does not). Every pod's name gets PREFIX.
//
// podman does not give a container its terminationMessagePath: with
// MESSAGE_DIR, a container's `--message FILE` is pointed instead at a file in
// MESSAGE_DIR/POD (made writable for the pod's user), mounted at
// /tmp/termination, so that the test reads what the soak wrote there. The
// played soaks judge no threshold that other work on the test machine could
// cross (--min-busy 0 --max-drop 100 --max-peer-gap 100; the manifests' own
// defaults are for a node that is the soak's alone): the pods run under a
// cgroup of the highest CPU weight (weighted.sh), but that weight is shared
// among the CPUs a pod loads, and work of a weight as high (another such
// test) still takes part of a CPU. What the test checks is that the image
// runs, pins and judges: a verdict of the shape that it provoked (a killed
// worker's FAIL, a stop's INCOMPLETE or PASS until stopped, a short soak's
// PASS), not that this machine is idle. podman 4.3 does not expand $(VAR) in a command as the kubelet
// does (podman 4.7 does): each container's command and args are written out
// expanded.
//
//   node pods.mjs PREFIX RENDERED.yaml [MESSAGE_DIR] >PODS.yaml
import { chmodSync, mkdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import yaml from "js-yaml";
import { expanded } from "./kubelet.mjs";

const [prefix, file, messageDir] = process.argv.slice(2);
const mountPath = "/tmp/termination";

function asTheKubeletRunsIt(pod) {
  // A container's ports publish nothing under Kubernetes, but podman kube
  // play maps them, which it refuses with --network none: the test reads
  // /metrics inside the pod's own network instead.
  const containers = pod.spec.containers.map(({ ports, ...c }) => ({
    ...c,
    ...(c.command ? { command: expanded(c, "command") } : {}),
    ...(c.args ? { args: expanded(c, "args") } : {}),
  }));
  return { ...pod, spec: { ...pod.spec, containers } };
}

function withMessageVolume(pod) {
  if (!messageDir) return pod;
  const host = resolve(join(messageDir, pod.metadata.name));
  let used = false;
  const containers = pod.spec.containers.map((c) => {
    const at = (c.command ?? []).indexOf("--message");
    if (at < 0) return c;
    used = true;
    const command = [...c.command];
    command[at + 1] = `${mountPath}/termination-log`;
    command.splice(at + 2, 0, "--min-busy", "0", "--max-drop", "100", "--max-peer-gap", "100");
    return { ...c, command, volumeMounts: [...(c.volumeMounts ?? []), { name: "termination", mountPath }] };
  });
  if (!used) return pod;
  mkdirSync(host, { recursive: true });
  chmodSync(host, 0o777);
  const volumes = [...(pod.spec.volumes ?? []), { name: "termination", hostPath: { path: host, type: "Directory" } }];
  return { ...pod, spec: { ...pod.spec, containers, volumes } };
}

const pods = [];
for (const doc of yaml.loadAll(readFileSync(file, "utf8")).filter(Boolean)) {
  if (doc.kind === "Pod") pods.push({ ...doc, metadata: { ...doc.metadata, name: prefix + doc.metadata.name } });
  if (doc.kind === "DaemonSet" || doc.kind === "Job") {
    pods.push({
      apiVersion: "v1",
      kind: "Pod",
      metadata: { name: prefix + doc.metadata.name, labels: doc.spec.template.metadata?.labels ?? {} },
      spec: { restartPolicy: doc.kind === "DaemonSet" ? "Always" : "Never", ...doc.spec.template.spec },
    });
  }
}
process.stdout.write(pods.map((pod) => yaml.dump(withMessageVolume(asTheKubeletRunsIt(pod)))).join("---\n"));
