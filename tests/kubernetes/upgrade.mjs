// What a helm upgrade from one render to the next would do to a cluster, and
// what the Job controller would then do, with no API server: the objects of
// BEFORE are in the cluster, every Job of it in STATE, then
//
//   running      each Job's pod runs its soak on its node (a suspended Job:
//                started by its operator first);
//   deleted      each Job ran, and its ttlSecondsAfterFinished deleted it;
//
// and AFTER is applied as Helm applies an upgrade: an object of AFTER that
// the cluster lacks is created; one it has is patched, which a Job refuses
// where its pod template changed (a Job's pod template is immutable); an object of
// BEFORE that AFTER lacks is deleted, unless helm.sh/resource-policy: keep.
// A Job created unsuspended starts a pod; a running Job deleted ends its
// soak. Prints, as JSON: the Jobs created, those whose soak starts, those
// refused, the running ones deleted, and each node with more than one soak
// that runs or waits to run there (a fleet Job's node; "any node" for the
// others, whose anti-affinity takes them apart).
//
//   node upgrade.mjs BEFORE.yaml STATE AFTER.yaml
import { readFileSync } from "node:fs";
import yaml from "js-yaml";

const [beforeFile, state, afterFile] = process.argv.slice(2);
if (!["running", "deleted"].includes(state)) throw new Error(`STATE is running or deleted, not ${state}`);
const load = (file) => yaml.loadAll(readFileSync(file, "utf8")).filter(Boolean);
const key = (o) => `${o.kind}/${o.metadata.namespace ?? ""}/${o.metadata.name}`;
const nodeOf = (job) =>
  job.spec.template.spec.affinity?.nodeAffinity?.requiredDuringSchedulingIgnoredDuringExecution?.nodeSelectorTerms?.[0]
    ?.matchFields?.find((f) => f.key === "metadata.name")?.values?.[0] ?? "any node";
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

const cluster = new Map();
for (const o of load(beforeFile)) {
  if (o.kind === "Job" && state === "deleted") continue; // its TTL
  cluster.set(key(o), { object: o, running: o.kind === "Job" });
}
const after = load(afterFile);
const result = { created: [], started: [], refused: [], deletedRunning: [], racing: {} };
for (const o of after) {
  const live = cluster.get(key(o));
  if (!live) {
    cluster.set(key(o), { object: o, running: o.kind === "Job" && !o.spec.suspend });
    result.created.push(o.metadata.name);
    if (o.kind === "Job" && !o.spec.suspend) result.started.push(o.metadata.name);
  } else if (o.kind === "Job" && !same(live.object.spec.template, o.spec.template)) {
    result.refused.push(o.metadata.name);
  }
}
const kept = new Set(after.map(key));
for (const o of load(beforeFile)) {
  const live = cluster.get(key(o));
  if (!live || kept.has(key(o)) || o.metadata.annotations?.["helm.sh/resource-policy"] === "keep") continue;
  if (live.running) result.deletedRunning.push(o.metadata.name);
  cluster.delete(key(o));
}
const soaks = {};
for (const { object, running } of cluster.values()) {
  if (object.kind === "Job" && running) (soaks[nodeOf(object)] ??= []).push(object.metadata.name);
}
for (const [node, jobs] of Object.entries(soaks)) if (jobs.length > 1) result.racing[node] = jobs.sort();
console.log(JSON.stringify(result));
