// Checks rendered Kubernetes manifests offline against the API's schema.
//
//   node validate.mjs WORK_DIR RENDERED.yaml...
//
// Every object is checked twice: by kubernetes-models' validator (types,
// required fields, formats), and by the TypeScript compiler against the
// models' types, whose excess-property check fails on any unknown field.
// WORK_DIR gets the TypeScript file that the compiler checks.
//
// Then the rules the manifests keep: the burn-in serves /metrics on the port
// its annotations name; the namespace's render (namespace.yaml)
// is the only one with a Namespace, so deleting a use deletes only that use,
// and it enforces the restricted Pod Security Standard; every object and pod
// carries the app.kubernetes.io/name, part-of, instance, component and
// version labels (and, in a Helm render, managed-by Helm; helm.sh/chart on
// the objects but never in a pod template, which a Job may not change), a
// selector selects by name, instance and component alone, and every pod runs
// on Linux nodes only; the DaemonSet tolerates no control-plane taint and its
// memory limit fits "count all" on a node of 1024 CPUs with margin, as the
// fleet's does; the Job's and the exclusive pod's containers are Guaranteed
// (whole CPUs, requests equal to limits), the fleet's have no CPU limit.
// Where heatspindle-soak runs (the DaemonSet, the Job and the fleet's Jobs)
// it runs under tini, writes its --message to the terminationMessagePath,
// read as a File or, where it wrote none, the log's end; a Job's deadline is
// at least a minute above the soak's DURATION (as the kubelet expands $(VAR)
// in it), it is tried once but for disruptions (its podFailurePolicy's rules
// in their order), and its pods ask the cluster autoscaler not to evict them.
// The Jobs, the exclusive pod and the helm test pod keep off every node where
// a pod of Heatspindle runs (a required anti-affinity on part-of); a fleet
// Job is pinned to one node by name.
import { readFileSync, writeFileSync } from "node:fs";
import { basename, join, resolve } from "node:path";
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import yaml from "js-yaml";
import { expanded } from "./kubelet.mjs";

const here = new URL(".", import.meta.url).pathname;
const [workDirArgument, ...files] = process.argv.slice(2);
const workDir = resolve(workDirArgument);
const models = {
  "v1/Namespace": "kubernetes-models/v1/Namespace",
  "v1/Pod": "kubernetes-models/v1/Pod",
  "apps/v1/DaemonSet": "kubernetes-models/apps/v1/DaemonSet",
  "batch/v1/Job": "kubernetes-models/batch/v1/Job",
  "policy/v1/PodDisruptionBudget": "kubernetes-models/policy/v1/PodDisruptionBudget",
  "monitoring.coreos.com/v1/PodMonitor": "@kubernetes-models/prometheus-operator/monitoring.coreos.com/v1/PodMonitor",
};

// Measured in a container's memory cgroup (see daemonset/daemonset.yaml).
const workerBytes = 0.22e6;
const baseBytes = 0.8e6 + 23e6; // tini and the launcher, and the image's files in the page cache
const margin = 1.5;

function bytes(quantity) {
  const units = { Ki: 2 ** 10, Mi: 2 ** 20, Gi: 2 ** 30, k: 1e3, M: 1e6, G: 1e9 };
  const match = /^([0-9.]+)([A-Za-z]*)$/.exec(String(quantity));
  return match && (match[2] === "" || units[match[2]]) ? Number(match[1]) * (units[match[2]] ?? 1) : NaN;
}

let failures = 0;
const typed = [];
const rule = (ok, text) => {
  if (!ok) {
    console.error(`rule broken: ${text}`);
    failures++;
  }
};
// Seconds of a soak's DURATION ("3600", "90s", "10m", "2h", "1d", "500ms"); NaN for "forever".
function seconds(duration) {
  const match = /^([0-9]+)(ms|s|m|h|d)?$/.exec(String(duration));
  const unit = { ms: 0.001, s: 1, m: 60, h: 3600, d: 86400 };
  return match ? Number(match[1]) * unit[match[2] ?? "s"] : NaN;
}
function checkSoak(where, kind, workload, pod) {
  for (const c of pod.containers) {
    const command = expanded(c, "command");
    rule(command.slice(0, 4).join(" ") === "/usr/bin/tini -g -- /usr/bin/heatspindle-soak",
      `${where}: the container does not run heatspindle-soak under tini -g`);
    const at = command.indexOf("--message");
    rule(at > 0 && command[at + 1] === c.terminationMessagePath && c.terminationMessagePolicy === "FallbackToLogsOnError",
      `${where}: the soak's --message is not the terminationMessagePath (${c.terminationMessagePath}), read as a File or the log's end`);
    const duration = command[command.length - 1];
    if (kind === "DaemonSet") rule(duration === "forever", `${where}: the DaemonSet's soak is ${duration}, not forever`);
    else {
      rule(workload.activeDeadlineSeconds >= 3 * (seconds(duration) + 60),
        `${where}: activeDeadlineSeconds ${workload.activeDeadlineSeconds} is not three runs' room of the soak's ${duration} and a minute`);
    }
  }
}
// The rules of a Job's podFailurePolicy, in their order.
const failurePolicy = [
  { action: "Ignore", onPodConditions: [{ type: "DisruptionTarget" }] },
  { action: "FailJob", onExitCodes: { containerName: "heatspindle", operator: "In", values: [1, 2, 3, 5] } },
  { action: "Count", onExitCodes: { containerName: "heatspindle", operator: "In", values: [4] } },
];
function checkJob(where, workload, metadata, pod, fleet) {
  // A soak without a verdict (4) runs again, twice at most; any other end is the Job's.
  rule(workload.backoffLimit === 2 && pod.restartPolicy === "Never" && workload.completions === undefined &&
      workload.completionMode === undefined,
    `${where}: one pod, run again twice at most (backoffLimit ${workload.backoffLimit}, restartPolicy ${pod.restartPolicy})`);
  rule(JSON.stringify(workload.podFailurePolicy?.rules) === JSON.stringify(failurePolicy),
    `${where}: the podFailurePolicy is not ${JSON.stringify(failurePolicy)}`);
  rule(metadata?.annotations?.["cluster-autoscaler.kubernetes.io/safe-to-evict"] === "false",
    `${where}: its pods do not ask the cluster autoscaler to leave them`);
  const terms = pod.affinity?.nodeAffinity?.requiredDuringSchedulingIgnoredDuringExecution?.nodeSelectorTerms ?? [];
  const nodes = terms.map((t) => (t.matchFields ?? []).filter((f) => f.key === "metadata.name" && f.operator === "In"));
  if (fleet) {
    rule(terms.length >= 1 && nodes.every((f) => f.length === 1 && f[0].values.length === 1) &&
        new Set(nodes.map((f) => f[0].values[0])).size === 1,
      `${where}: the fleet's Job is not pinned to one node by name in every node selector term`);
  } else rule(nodes.every((f) => f.length === 0), `${where}: the Job is pinned to a node`);
}
// The burn-in serves /metrics where its annotations and its named port say.
function checkMetrics(where, metadata, pod) {
  const annotations = metadata?.annotations ?? {};
  if (annotations["prometheus.io/scrape"] === undefined) return; // metrics turned off
  for (const c of pod.containers) {
    const command = expanded(c, "command");
    const at = command.indexOf("--listen");
    const port = c.ports?.find((p) => p.name === "metrics");
    rule(annotations["prometheus.io/scrape"] === "true" && annotations["prometheus.io/path"] === "/metrics" &&
        at > 0 && command[at + 1] === `:${port?.containerPort}` && annotations["prometheus.io/port"] === String(port?.containerPort),
      `${where}: the soak's --listen (${command[at + 1]}), the port named metrics (${port?.containerPort}) and the prometheus.io annotations disagree`);
  }
}
function checkApart(where, pod) {
  const terms = pod.affinity?.podAntiAffinity?.requiredDuringSchedulingIgnoredDuringExecution ?? [];
  rule(terms.some((t) => t.topologyKey === "kubernetes.io/hostname" &&
      JSON.stringify(t.labelSelector) === JSON.stringify({ matchLabels: { "app.kubernetes.io/part-of": "heatspindle" } })),
    `${where}: no required anti-affinity on app.kubernetes.io/part-of: heatspindle per kubernetes.io/hostname`);
}
const stable = ["app.kubernetes.io/name", "app.kubernetes.io/instance", "app.kubernetes.io/component"];
function checkLabels(where, labels, helm, template) {
  for (const label of ["app.kubernetes.io/name", "app.kubernetes.io/part-of"]) {
    rule(labels?.[label] === "heatspindle", `${where}: no ${label}: heatspindle label`);
  }
  for (const label of [...stable, "app.kubernetes.io/version", ...(helm && !template ? ["helm.sh/chart"] : [])]) {
    rule(labels?.[label], `${where}: no ${label} label`);
  }
  if (template) rule(!labels?.["helm.sh/chart"], `${where}: the pod template has helm.sh/chart, which changes with the chart's version`);
  if (helm) rule(labels?.["app.kubernetes.io/managed-by"] === "Helm", `${where}: no app.kubernetes.io/managed-by: Helm label`);
}
function checkSelector(where, selector, labels) {
  rule(Object.keys(selector ?? {}).sort().join() === [...stable].sort().join() &&
      Object.entries(selector).every(([k, v]) => labels?.[k] === v),
    `${where}: the selector ${JSON.stringify(selector)} is not the pods' ${stable.join(", ")}`);
}
function checkPod(where, kind, metadata, pod, workload = {}) {
  const fleet = kind === "Job" && metadata?.labels?.["app.kubernetes.io/component"] === "fleet";
  const exclusive = kind === "Pod" && metadata?.labels?.["app.kubernetes.io/component"] === "exclusive";
  const test = kind === "Pod" && metadata?.labels?.["app.kubernetes.io/component"] === "test";
  rule(pod.nodeSelector?.["kubernetes.io/os"] === "linux", `${where}: no nodeSelector kubernetes.io/os: linux`);
  if (kind === "DaemonSet" || fleet) {
    for (const t of pod.tolerations ?? []) {
      rule(t.key !== undefined && t.key !== "node-role.kubernetes.io/control-plane" && t.key !== "node-role.kubernetes.io/master",
        `${where}: a toleration puts the burn-in on control-plane nodes by default`);
    }
    const need = margin * (workerBytes * 1024 + baseBytes);
    for (const c of pod.containers) {
      const limit = bytes(c.resources?.limits?.memory);
      rule(limit >= need, `${where}: memory limit ${c.resources?.limits?.memory} is below ${(need / 1e6).toFixed(0)} MB ` +
        `(${margin} × (1024 workers × ${workerBytes / 1e6} MB + ${baseBytes / 1e6} MB))`);
    }
  }
  if (kind === "DaemonSet" || kind === "Job") checkSoak(where, kind, workload, pod);
  if (kind === "DaemonSet") {
    checkSelector(where, workload.selector?.matchLabels, metadata?.labels);
    checkMetrics(where, metadata, pod);
  }
  if (kind === "Job") checkJob(where, workload, metadata, pod, fleet);
  // The helm test pod too: its load would fail the soak beside it.
  if (kind === "Job" || exclusive || test) checkApart(where, pod);
  if (fleet) {
    for (const c of pod.containers) rule(c.resources?.limits?.cpu === undefined, `${where}: the fleet has a CPU limit`);
  }
  if ((kind === "Job" && !fleet) || exclusive) {
    for (const c of pod.containers) {
      const { requests = {}, limits = {} } = c.resources ?? {};
      rule(/^[1-9][0-9]*$/.test(String(limits.cpu)), `${where}: CPU limit ${limits.cpu} is no whole number of CPUs`);
      for (const r of ["cpu", "memory"]) {
        rule(limits[r] !== undefined && String(requests[r]) === String(limits[r]),
          `${where}: ${r} request ${requests[r]} differs from its limit ${limits[r]} (not Guaranteed)`);
      }
    }
  }
}
for (const file of files) {
  const docs = yaml.loadAll(readFileSync(file, "utf8")).filter(Boolean);
  const namespaces = docs.filter((doc) => doc.kind === "Namespace").length;
  if (basename(file) === "namespace.yaml") rule(namespaces === 1, `${file}: ${namespaces} Namespaces, not 1`);
  else rule(namespaces === 0, `${file}: the use renders a Namespace: deleting it would delete every use`);
  const helm = docs.some((doc) => doc.metadata?.labels?.["helm.sh/chart"]);
  for (const doc of docs) {
    const key = `${doc.apiVersion}/${doc.kind}`;
    const module = models[key];
    if (!module) {
      console.error(`${file}: ${key} is not a kind these manifests use`);
      failures++;
      continue;
    }
    const Model = (await import(module))[doc.kind];
    try {
      new Model(doc).validate();
    } catch (error) {
      console.error(`${file}: ${key} ${doc.metadata?.name}: ${error.message}`);
      failures++;
    }
    typed.push({ module, kind: doc.kind, doc });
    const where = `${file}: ${doc.kind} ${doc.metadata?.name}`;
    if (doc.kind === "Namespace") {
      rule(doc.metadata.labels?.["pod-security.kubernetes.io/enforce"] === "restricted",
        `${where}: the namespace does not enforce the restricted Pod Security Standard`);
      continue;
    }
    checkLabels(where, doc.metadata?.labels, helm, doc.kind === "Pod");
    if (doc.spec?.template) checkLabels(`${where}: its pods`, doc.spec.template.metadata?.labels, helm, true);
    if (doc.kind === "Pod") checkPod(where, doc.kind, doc.metadata, doc.spec);
    if (doc.kind === "DaemonSet" || doc.kind === "Job") {
      checkPod(where, doc.kind, doc.spec.template.metadata, doc.spec.template.spec, doc.spec);
    }
  }
}

// One TypeScript file: each object as a literal of its model's type.
const source = typed
  .map(({ module, kind, doc }, i) => `import type { I${kind} as T${i} } from "${module}";\n` +
    `export const object${i}: T${i} = ${JSON.stringify(doc)};\n`)
  .join("");
const tsFile = join(workDir, "manifests.ts");
writeFileSync(tsFile, source);
const tsc = createRequire(join(here, "package.json")).resolve("typescript/bin/tsc");
try {
  execFileSync(process.execPath, [tsc, "--noEmit", "--strict", "--module", "nodenext", "--moduleResolution", "nodenext",
    "--target", "es2022", tsFile], { stdio: "inherit", cwd: here });
} catch {
  failures++;
}
console.log(`manifests: ${typed.length} objects in ${files.length} files, ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
