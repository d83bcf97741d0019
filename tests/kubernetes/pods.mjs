// Writes the pods that rendered manifests run, as Pod documents for podman
// kube play: a Pod as it is, the pod template of a DaemonSet or Job as a Pod
// named after its workload. Every pod's name gets PREFIX.
//
//   node pods.mjs PREFIX RENDERED.yaml >PODS.yaml
import { readFileSync } from "node:fs";
import yaml from "js-yaml";

const [prefix, file] = process.argv.slice(2);
const pods = [];
for (const doc of yaml.loadAll(readFileSync(file, "utf8")).filter(Boolean)) {
  if (doc.kind === "Pod") pods.push({ ...doc, metadata: { ...doc.metadata, name: prefix + doc.metadata.name } });
  if (doc.kind === "DaemonSet" || doc.kind === "Job") {
    pods.push({
      apiVersion: "v1",
      kind: "Pod",
      metadata: { name: prefix + doc.metadata.name, labels: doc.spec.template.metadata?.labels ?? {} },
      spec: { restartPolicy: "Never", ...doc.spec.template.spec },
    });
  }
}
process.stdout.write(pods.map((pod) => yaml.dump(pod)).join("---\n"));
