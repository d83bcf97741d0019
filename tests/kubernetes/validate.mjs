// Checks rendered Kubernetes manifests offline against the API's schema, and
// writes each workload's pod as a Pod document for podman kube play.
//
//   node validate.mjs WORK_DIR RENDERED.yaml...
//
// Every object is checked twice: by kubernetes-models' validator (types,
// required fields, formats), and by the TypeScript compiler against the
// models' types, whose excess-property check fails on any unknown field.
// For each file, WORK_DIR/<name>.pod.yaml gets the Pod that the workload
// runs: a Pod as it is, or the pod template of a DaemonSet or Job.
import { readFileSync, writeFileSync } from "node:fs";
import { basename, join, resolve } from "node:path";
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import yaml from "js-yaml";

const here = new URL(".", import.meta.url).pathname;
const [workDirArgument, ...files] = process.argv.slice(2);
const workDir = resolve(workDirArgument);
const models = {
  "v1/Namespace": "kubernetes-models/v1/Namespace",
  "v1/Pod": "kubernetes-models/v1/Pod",
  "apps/v1/DaemonSet": "kubernetes-models/apps/v1/DaemonSet",
  "batch/v1/Job": "kubernetes-models/batch/v1/Job",
};

let failures = 0;
const typed = [];
for (const file of files) {
  const pods = [];
  for (const doc of yaml.loadAll(readFileSync(file, "utf8")).filter(Boolean)) {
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
    if (doc.kind === "Pod") pods.push(doc);
    if (doc.kind === "DaemonSet" || doc.kind === "Job") {
      pods.push({
        apiVersion: "v1",
        kind: "Pod",
        metadata: { name: doc.metadata.name, labels: doc.spec.template.metadata?.labels ?? {} },
        spec: { restartPolicy: "Never", ...doc.spec.template.spec },
      });
    }
  }
  writeFileSync(join(workDir, basename(file, ".yaml") + ".pod.yaml"), pods.map((p) => yaml.dump(p)).join("---\n"));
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
