{{/* A text as a DNS label's characters: lower case, every character other
than a-z, 0-9 and "-" as "-". */}}
{{- define "heatspindle.dnsText" -}}
{{- regexReplaceAll "[^a-z0-9-]" (lower .) "-" -}}
{{- end -}}

{{/* A name of at most .room characters from .text: cut, and no "-" at
either end, so that a suffix can follow. */}}
{{- define "heatspindle.cut" -}}
{{- include "heatspindle.dnsText" .text | trunc (int .room) | trimAll "-" -}}
{{- end -}}

{{/* Refuses the render with the words given. helm lint renders on past a
fail and counts it as no error: the object after it, named by the words,
makes lint refuse too (an object name Kubernetes takes not), saying them. Only
at the top of a template: what an include gives inside a field is not seen. */}}
{{- define "heatspindle.refuse" -}}
{{- fail . }}
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: {{ printf "refused: %s" . | quote }}
---
{{ end -}}

{{/* The app.kubernetes.io/name label: the chart's name or nameOverride. */}}
{{- define "heatspindle.name" -}}
{{- include "heatspindle.cut" (dict "text" (default .Chart.Name .Values.nameOverride) "room" 63) -}}
{{- end -}}

{{/* The longest suffix that any use puts after the objects' name: a Job's
or the exclusive pod's "-" and the run's 8-character hash. */}}
{{- define "heatspindle.suffixRoom" -}}9{{- end -}}

{{/* The objects' name: fullnameOverride, or the release's name with the
name after it unless it holds it already; a DNS label, cut so that the
longest suffix fits in 63 characters. */}}
{{- define "heatspindle.fullname" -}}
{{- $name := include "heatspindle.name" . -}}
{{- $text := printf "%s-%s" .Release.Name $name -}}
{{- if .Values.fullnameOverride -}}
{{- $text = .Values.fullnameOverride -}}
{{- else if contains $name .Release.Name -}}
{{- $text = .Release.Name -}}
{{- end -}}
{{- include "heatspindle.cut" (dict "text" $text "room" (sub 63 (include "heatspindle.suffixRoom" . | int))) -}}
{{- end -}}

{{/* The namespace of every object. */}}
{{- define "heatspindle.namespace" -}}
{{- default .Release.Namespace .Values.namespaceOverride -}}
{{- end -}}

{{/* The use's app.kubernetes.io/component label. */}}
{{- define "heatspindle.component" -}}
{{- $components := dict "daemonset" "burn-in" "job" "soak" "fleet" "fleet" "exclusive-pod" "exclusive" -}}
{{- if not (hasKey $components .Values.use) -}}
{{- include "heatspindle.refuse" (printf "use is %q: one of daemonset, job, fleet, exclusive-pod" .Values.use) -}}
{{- end -}}
{{- get $components .Values.use -}}
{{- end -}}

{{/* The labels that no upgrade changes, of the use's pods or (with
.component) of others: .top is the root. */}}
{{- define "heatspindle.selectorLabels" -}}
app.kubernetes.io/name: {{ include "heatspindle.name" .top }}
app.kubernetes.io/instance: {{ .top.Release.Name }}
app.kubernetes.io/component: {{ .component | default (include "heatspindle.component" .top) }}
{{- end -}}

{{/* The labels of every pod: those above, the version, managed-by and
part-of, then .Values.commonLabels and .Values.labels (the chart's win),
then .Values.podLabels. Nothing that changes with the chart's version: a
Job's pod template may not change. */}}
{{- define "heatspindle.podLabels" -}}
{{- $own := dict "app.kubernetes.io/version" .top.Chart.AppVersion
  "app.kubernetes.io/managed-by" .top.Release.Service "app.kubernetes.io/part-of" "heatspindle" -}}
{{- $labels := merge $own (fromYaml (include "heatspindle.selectorLabels" .)) .top.Values.commonLabels .top.Values.labels -}}
{{- if not .object }}{{ $labels = merge $labels .top.Values.podLabels }}{{ end -}}
{{- toYaml $labels -}}
{{- end -}}

{{/* The labels of every object: the pods' own (but .Values.podLabels) and
helm.sh/chart. */}}
{{- define "heatspindle.labels" -}}
{{- $chart := printf "%s-%s" .top.Chart.Name .top.Chart.Version | replace "+" "_" | trunc 63 | trimSuffix "-" -}}
{{- toYaml (merge (dict "helm.sh/chart" $chart) (fromYaml (include "heatspindle.podLabels" (dict "top" .top "component" .component "object" true)))) -}}
{{- end -}}

{{/* A pod's metadata; .top is the root, .soak true for the pods of a soak of
a set time, which the cluster autoscaler is asked not to evict, .extraLabels
(YAML) more labels. */}}
{{- define "heatspindle.podMetadata" -}}
labels:
  {{- include "heatspindle.podLabels" . | nindent 2 }}
  {{- with .extraLabels }}
  {{- . | nindent 2 }}
  {{- end }}
{{- $annotations := deepCopy (.top.Values.podAnnotations | default dict) -}}
{{- if .soak }}{{ $_ := set $annotations "cluster-autoscaler.kubernetes.io/safe-to-evict" "false" }}{{ end }}
{{- if .metrics }}
{{- $_ := set $annotations "prometheus.io/scrape" "true" }}
{{- $_ := set $annotations "prometheus.io/port" (toString (int64 .top.Values.metrics.port)) }}
{{- $_ := set $annotations "prometheus.io/path" "/metrics" }}
{{- end }}
{{- with $annotations }}
annotations:
  {{- toYaml . | nindent 2 }}
{{- end }}
{{- end -}}

{{/* An argument as the program reads it: a whole number as its decimal
digits (a values file's numbers reach the chart as floats: 1e+06 otherwise). */}}
{{- define "heatspindle.argument" -}}
{{- if kindIs "float64" . -}}
{{- printf "%d" (int64 .) -}}
{{- else -}}
{{- toString . -}}
{{- end -}}
{{- end -}}

{{/* A soak's DURATION (a whole number of seconds, or digits and one of ms, s,
m, h, d) in milliseconds; 0 for any other text. */}}
{{- define "heatspindle.durationMs" -}}
{{- $text := include "heatspindle.argument" . -}}
{{- $scale := get (dict "" 1000 "ms" 1 "s" 1000 "m" 60000 "h" 3600000 "d" 86400000) (regexReplaceAll "^[0-9]+" $text "") -}}
{{- $digits := regexFind "^[0-9]+" $text | trimPrefix "0" | default "0" -}}
{{- if and $scale (le (len $digits) 12) -}}
{{- mul (atoi $digits) $scale -}}
{{- else -}}
0
{{- end -}}
{{- end -}}

{{/* The same DURATION in seconds, rounded up. */}}
{{- define "heatspindle.durationSeconds" -}}
{{- div (add (include "heatspindle.durationMs" .value | atoi) 999) 1000 -}}
{{- end -}}

{{/* Refuses a DURATION beyond the soak's range (1 ms to 366 days); .name
names the value. */}}
{{- define "heatspindle.checkDuration" -}}
{{- $ms := include "heatspindle.durationMs" .value | atoi -}}
{{- if or (lt $ms 1) (gt $ms 31622400000) -}}
{{- include "heatspindle.refuse" (printf "%s is %q: whole seconds or a whole number with ms, s, m, h or d, from 1 ms up to 366 days (31622400 s)" .name (include "heatspindle.argument" .value)) -}}
{{- end -}}
{{- end -}}

{{/* The image: [registry/]repository@digest, or :tag (the appVersion when empty). */}}
{{- define "heatspindle.image" -}}
{{- $repository := .Values.image.repository -}}
{{- with .Values.global.imageRegistry -}}
{{- $first := regexFind "^[^/]+" $repository -}}
{{- if and (contains "/" $repository) (or (contains "." $first) (contains ":" $first) (eq $first "localhost")) -}}
{{- $repository = trimPrefix (printf "%s/" $first) $repository -}}
{{- end -}}
{{- $repository = printf "%s/%s" (trimSuffix "/" .) $repository -}}
{{- end -}}
{{- with .Values.image -}}
{{- if .digest -}}
{{- printf "%s@%s" $repository .digest -}}
{{- else -}}
{{- printf "%s:%s" $repository (.tag | default $.Chart.AppVersion) -}}
{{- end -}}
{{- end -}}
{{- end -}}

{{/* A whole number of CPUs ("2", 2, "2000m") as its digits; none otherwise. */}}
{{- define "heatspindle.wholeCpus" -}}
{{- $text := include "heatspindle.argument" . -}}
{{- if regexMatch "^[1-9][0-9]*$" $text -}}{{ $text }}
{{- else if regexMatch "^[1-9][0-9]*000m$" $text -}}{{ trimSuffix "000m" $text }}
{{- end -}}
{{- end -}}

{{/* Fails the render unless .resources holds a CPU limit as the use needs:
"guaranteed" whole CPUs with requests equal to limits; "optional" that or no
CPU limit at all; "none" no CPU limit. .name names the value. */}}
{{- define "heatspindle.checkCpu" -}}
{{- $limits := .resources.limits | default dict -}}
{{- $requests := .resources.requests | default dict -}}
{{- $limit := get $limits "cpu" -}}
{{- if and (eq .need "none") (hasKey $limits "cpu") -}}
{{- include "heatspindle.refuse" (printf "%s.limits.cpu is set: this use loads every CPU the node lets its pod use, and no CPU limit may cap it" .name) -}}
{{- else if or (eq .need "guaranteed") (hasKey $limits "cpu") -}}
{{- $whole := include "heatspindle.wholeCpus" $limit -}}
{{- if not $whole -}}
{{- include "heatspindle.refuse" (printf "%s.limits.cpu is %q: a whole number of CPUs (a soak under a fraction of a CPU judges the quota, not the CPU)" .name (include "heatspindle.argument" ($limit | default ""))) -}}
{{- end -}}
{{- if ne $whole (include "heatspindle.wholeCpus" (get $requests "cpu")) -}}
{{- include "heatspindle.refuse" (printf "%s.requests.cpu must equal %s.limits.cpu (%s): the Guaranteed QoS class" .name .name $whole) -}}
{{- end -}}
{{- /* A memory request below the limit makes the pod Burstable too, and
loses it its CPUs of its own; no request is the limit (Kubernetes' default). */ -}}
{{- $memory := include "heatspindle.memoryBytes" (get $limits "memory") -}}
{{- if or (not $memory) (and (hasKey $requests "memory") (ne $memory (include "heatspindle.memoryBytes" (get $requests "memory")))) -}}
{{- include "heatspindle.refuse" (printf "%s.requests.memory (%s) must equal %s.limits.memory (%s): the Guaranteed QoS class" .name (include "heatspindle.argument" (get $requests "memory" | default "none")) .name (include "heatspindle.argument" (get $limits "memory" | default "none"))) -}}
{{- end -}}
{{- end -}}
{{- end -}}

{{/* A memory quantity ("64Mi", "1G", 67108864) in bytes, as digits; none for
another text. */}}
{{- define "heatspindle.memoryBytes" -}}
{{- $text := include "heatspindle.argument" (. | default "") -}}
{{- $scale := get (dict "" 1 "k" 1000 "M" 1000000 "G" 1000000000 "T" 1000000000000 "Ki" 1024 "Mi" 1048576 "Gi" 1073741824 "Ti" 1099511627776) (regexReplaceAll "^[0-9]+" $text "") -}}
{{- $digits := regexFind "^[0-9]+" $text -}}
{{- if and $digits $scale (le (len $digits) 15) -}}
{{- mul (atoi $digits) $scale -}}
{{- end -}}
{{- end -}}

{{/* Fails the render of a use that needs Kubernetes 1.26 or later (the
Jobs' podFailurePolicy and the pods' DisruptionTarget condition) on an older one. */}}
{{- define "heatspindle.checkKubeVersion" -}}
{{- if semverCompare "<1.26.0-0" .Capabilities.KubeVersion.Version -}}
{{- include "heatspindle.refuse" (printf "use=%s needs Kubernetes 1.26 or later (podFailurePolicy, DisruptionTarget); this cluster is %s" .Values.use .Capabilities.KubeVersion.Version) -}}
{{- end -}}
{{- end -}}

{{/* The anti-affinity term of the Jobs and the exclusive pod: off every node
where a pod of any use of Heatspindle runs. */}}
{{- define "heatspindle.apart" -}}
topologyKey: kubernetes.io/hostname
labelSelector:
  matchLabels:
    app.kubernetes.io/part-of: heatspindle
{{- end -}}

{{/* What every pod has: nodes, priority, pull secrets, timing and the
restrictive securityContext. .top is the root; .antiAffinity the pod's own
anti-affinity term and .node its node (the fleet), if any, added to
.Values.affinity. */}}
{{- define "heatspindle.podSettings" -}}
{{- $values := .top.Values -}}
{{- if eq $values.use "exclusive-pod" }}
# SIGTERM ends the launcher and all workers at once (tini -g): no need to wait long.
{{- else }}
# SIGTERM (tini -g passes it on) ends the soak, which ends the load and
# all its workers at once: no need to wait long.
{{- end }}
terminationGracePeriodSeconds: 5
automountServiceAccountToken: false
nodeSelector:
  {{- toYaml (merge (dict "kubernetes.io/os" "linux") $values.nodeSelector) | nindent 2 }}
{{- with $values.tolerations }}
tolerations:
  {{- toYaml . | nindent 2 }}
{{- end }}
{{- $affinity := deepCopy ($values.affinity | default dict) -}}
{{- with .antiAffinity }}
{{- $anti := get $affinity "podAntiAffinity" | default dict -}}
{{- $terms := get $anti "requiredDuringSchedulingIgnoredDuringExecution" | default list -}}
{{- $_ := set $anti "requiredDuringSchedulingIgnoredDuringExecution" (append $terms (fromYaml .)) -}}
{{- $_ := set $affinity "podAntiAffinity" $anti -}}
{{- end }}
{{- with .node }}
{{- $nodeAffinity := get $affinity "nodeAffinity" | default dict -}}
{{- $required := get $nodeAffinity "requiredDuringSchedulingIgnoredDuringExecution" | default dict -}}
{{- $own := dict "key" "metadata.name" "operator" "In" "values" (list .) -}}
{{- $terms := list -}}
{{- range get $required "nodeSelectorTerms" | default (list dict) -}}
{{- $term := deepCopy . -}}
{{- $_ := set $term "matchFields" (append (get $term "matchFields" | default list) $own) -}}
{{- $terms = append $terms $term -}}
{{- end -}}
{{- $_ := set $required "nodeSelectorTerms" $terms -}}
{{- $_ := set $nodeAffinity "requiredDuringSchedulingIgnoredDuringExecution" $required -}}
{{- $_ := set $affinity "nodeAffinity" $nodeAffinity -}}
{{- end }}
{{- with $affinity }}
affinity:
  {{- toYaml . | nindent 2 }}
{{- end }}
{{- with $values.priorityClassName }}
priorityClassName: {{ . }}
{{- end }}
{{- with $values.imagePullSecrets }}
imagePullSecrets:
  {{- toYaml . | nindent 2 }}
{{- end }}
{{- with $values.podSecurityContext }}
securityContext:
  {{- toYaml . | nindent 2 }}
{{- end }}
{{- end -}}

{{/* heatspindle-soak's options from .Values.soak, each before its value. */}}
{{- define "heatspindle.soakOptions" -}}
{{- $options := list -}}
{{- with .Values.soak -}}
{{- range $value, $option := dict "minBusy" "--min-busy" "maxDrop" "--max-drop" "maxPeerGap" "--max-peer-gap" "window" "--window" "interval" "--interval" -}}
{{- $given := get $.Values.soak $value -}}
{{- if or $given (eq (toString $given) "0") -}}
{{- $options = concat $options (list $option (include "heatspindle.argument" $given)) -}}
{{- end -}}
{{- end -}}
{{- range .extraArgs -}}
{{- $options = append $options (include "heatspindle.argument" .) -}}
{{- end -}}
{{- end -}}
{{- toJson $options -}}
{{- end -}}

{{/* Where a soak's pod keeps its report on the node (.Values.nodeReport), in
the container: a folder of its own, the file named as the objects are. */}}
{{- define "heatspindle.nodeReportFolder" -}}/var/lib/heatspindle{{- end -}}

{{/* The report volume of a soak's pod that keeps it on the node, if any; .top is the root. */}}
{{- define "heatspindle.nodeReportVolumes" -}}
{{- if .top.Values.nodeReport.enabled }}
volumes:
  - name: report
    hostPath:
      path: {{ .top.Values.nodeReport.hostPath | quote }}
      # Made beforehand, writable by the pods' user: the chart creates no folder on a node.
      type: Directory
{{- end }}
{{- end -}}

{{/* The container's fields that every use shares; .top is the root, .resources its
resources, .args (where given) the program's arguments in place of .Values.args,
and .soak (where given) heatspindle-soak's DURATION, as text, after its .options
(those of .Values.soak unless given): the soak runs the program, its short
summary the termination message (its log's end where it wrote none). A DURATION
of its own (not forever) is HEATSPINDLE_DURATION, so that a kustomize patch sets
it by name. .report: the soak keeps its report on the node where
.Values.nodeReport says so (the burn-in and the fleet). */}}
{{- define "heatspindle.container" -}}
name: heatspindle
{{- $report := and .report .top.Values.nodeReport.enabled }}
{{- with .soak }}
{{- $options := $.options | default (include "heatspindle.soakOptions" $.top | fromJsonArray) }}
{{- $listen := list -}}
{{- if and (eq . "forever") $.top.Values.metrics.enabled -}}
{{- $listen = list "--listen" (printf ":%d" (int64 $.top.Values.metrics.port)) -}}
{{- with $.top.Values.metrics.keepServing | toString -}}
{{- if ne . "forever" }}{{ include "heatspindle.checkDuration" (dict "value" . "name" "metrics.keepServing") }}{{ end -}}
{{- $listen = concat $listen (list "--keep-serving" .) -}}
{{- end }}
{{- end }}
{{- if $report -}}
{{- $listen = concat $listen (list "--report" (printf "%s/%s.json" (include "heatspindle.nodeReportFolder" $.top) (include "heatspindle.fullname" $.top))) -}}
{{- end }}
{{- $command := concat (list "/usr/bin/tini" "-g" "--" "/usr/bin/heatspindle-soak" "--message" "/dev/termination-log") $listen $options }}
command: {{ append $command (ternary "forever" "$(HEATSPINDLE_DURATION)" (eq . "forever")) | toJson }}
{{- if ne . "forever" }}
env:
  - name: HEATSPINDLE_DURATION
    value: {{ . | quote }}
{{- end }}
terminationMessagePath: /dev/termination-log
terminationMessagePolicy: FallbackToLogsOnError
{{- if $listen }}
ports:
  - name: metrics
    containerPort: {{ int64 $.top.Values.metrics.port }}
    protocol: TCP
{{- end }}
{{- end }}
image: {{ include "heatspindle.image" .top | quote }}
imagePullPolicy: {{ .top.Values.image.pullPolicy }}
args:
{{- range .args | default .top.Values.args }}
  - {{ include "heatspindle.argument" . | quote }}
{{- end }}
resources:
  {{- toYaml .resources | nindent 2 }}
{{- with .top.Values.securityContext }}
securityContext:
  {{- toYaml . | nindent 2 }}
{{- end }}
{{- if $report }}
volumeMounts:
  - name: report
    mountPath: {{ include "heatspindle.nodeReportFolder" .top }}
{{- end }}
{{- end -}}

{{/* The pod failure policy of a Job: the first rule that matches applies. */}}
{{- define "heatspindle.podFailurePolicy" -}}
rules:
  # A drain, a preemption or an eviction: not the node's fault. The pod is
  # ignored (it counts against no limit) and the soak runs again in a new pod.
  - action: Ignore
    onPodConditions:
      - type: DisruptionTarget
  # A CPU fell short (1), the command line is wrong (2), the load could not
  # run (3) or an output failed (5): the Job fails, with the soak's reason.
  - action: FailJob
    onExitCodes:
      containerName: heatspindle
      operator: In
      values: [1, 2, 3, 5]
  # No verdict (4): a CPU disturbed from outside (another task, a quota, a
  # worker stopped or killed, steal), or the soak cut short. It says nothing
  # of the node: the soak runs again, up to heatspindle.reruns times.
  - action: Count
    onExitCodes:
      containerName: heatspindle
      operator: In
      values: [4]
{{- end -}}

{{/* Whether this render makes the soak Jobs, and how: "start" at an install
(nothing else of the release runs), "suspended" at an upgrade that names a
run (.Values.run): an earlier run may still hold the nodes, so the new run's
Jobs wait until the operator starts them (NOTES says how); "" at any other
upgrade, which makes no Job and leaves every Job made before as it is
(helm.sh/resource-policy: keep): a Job that its TTL cleaned away is not made
again. helm template renders as an install (--is-upgrade as an upgrade). */}}
{{- define "heatspindle.runMode" -}}
{{- if .Release.IsInstall -}}start
{{- else if .Values.run -}}suspended
{{- end -}}
{{- end -}}

{{/* The run's 8-character hash: of what the soak's pod does (its pod
template as data, so that neither a comment nor the layout of the chart's
templates counts: the image, the arguments, the thresholds, the resources,
the node, the labels and the placement), the run's name (.Values.run) and
whether the Job starts suspended. .template is the pod template's text. */}}
{{- define "heatspindle.runHash" -}}
{{- dict "pod" (.template | fromYaml) "run" (.top.Values.run | default "") "suspended" (eq (include "heatspindle.runMode" .top) "suspended") | toJson | sha256sum | trunc 8 -}}
{{- end -}}

{{/* The run of the job or fleet use (.Values.use): the hash of its pod
template without its node, so that every node's Job of one fleet run carries
the same (heatspindle/run); a fleet Job's name ends in the hash of the run
and its node. */}}
{{- define "heatspindle.runOf" -}}
{{- $values := ternary .Values.job .Values.fleet (eq .Values.use "job") -}}
{{- include "heatspindle.runHash" (dict "top" . "template" (include "heatspindle.soakPodTemplate" (dict "top" . "values" $values "name" .Values.use))) -}}
{{- end -}}

{{/* A node's name as a label value (heatspindle/node): itself where it fits
63 characters, else its first 54 and a hash of the whole. */}}
{{- define "heatspindle.nodeLabel" -}}
{{- if le (len .) 63 -}}{{ . }}
{{- else -}}{{ printf "%s-%s" (trunc 54 . | trimSuffix "." | trimSuffix "-") (sha256sum . | trunc 8) }}
{{- end -}}
{{- end -}}

{{/* The runs again that a Job gives a soak without a verdict (status 4). */}}
{{- define "heatspindle.reruns" -}}2{{- end -}}

{{/* A soak Job; .top is the root, .values the use's values (job or fleet),
.node the node it is pinned to (the fleet). Its name ends in the run's hash
(heatspindle.runHash): a new duration, new thresholds or a new image make
another run under another name, and the old Job (kept by Helm) stays until
its TTL. Its pods carry the hash as heatspindle/run, a fleet's Job and pods
their node as heatspindle/node. */}}
{{- define "heatspindle.soakJob" -}}
{{- $top := .top -}}
{{- $run := include "heatspindle.runOf" $top -}}
{{- $hash := $run -}}
{{- with .node }}{{ $hash = printf "%s %s" $run . | sha256sum | trunc 8 }}{{ end -}}
{{- $template := include "heatspindle.soakPodTemplate" (merge (dict "run" $run) .) -}}
apiVersion: batch/v1
kind: Job
metadata:
  name: {{ printf "%s-%s" (include "heatspindle.fullname" $top) $hash }}
  namespace: {{ include "heatspindle.namespace" $top }}
  labels:
    {{- include "heatspindle.labels" (dict "top" $top) | nindent 4 }}
    {{- include "heatspindle.runLabels" (dict "run" $run "node" .node) | nindent 4 }}
  annotations:
    # Kept, not deleted, by an upgrade that starts a new run and by an
    # uninstall: its verdict stays readable until ttlSecondsAfterFinished.
    helm.sh/resource-policy: keep
spec:
  {{- if eq (include "heatspindle.runMode" $top) "suspended" }}
  # Made by an upgrade: it waits until the operator starts it (see NOTES).
  suspend: true
  {{- end }}
  # Room for the first run and each run again, each of the duration and its margin.
  activeDeadlineSeconds: {{ mul (add1 (int (include "heatspindle.reruns" .))) (add (include "heatspindle.durationSeconds" (dict "value" .values.duration)) .values.deadlineMarginSeconds) }}
  # Only a soak without a verdict (4) runs again; see podFailurePolicy.
  backoffLimit: {{ include "heatspindle.reruns" . }}
  podFailurePolicy:
    {{- include "heatspindle.podFailurePolicy" . | nindent 4 }}
  ttlSecondsAfterFinished: {{ int64 .values.ttlSecondsAfterFinished }}
  template:
    {{- $template | nindent 4 }}
{{- end -}}

{{/* The labels of a run's Job and its pods: the run's hash, and the node. */}}
{{- define "heatspindle.runLabels" -}}
heatspindle/run: {{ .run | quote }}
{{- with .node }}
heatspindle/node: {{ include "heatspindle.nodeLabel" . | quote }}
{{- end }}
{{- end -}}

{{/* The pod template of a soak Job (see heatspindle.soakJob); .run, where
given, the run's hash for its labels. */}}
{{- define "heatspindle.soakPodTemplate" -}}
metadata:
  {{- $extra := "" }}
  {{- with .run }}{{ $extra = include "heatspindle.runLabels" (dict "run" . "node" $.node) }}{{ end }}
  {{- include "heatspindle.podMetadata" (dict "top" .top "soak" true "extraLabels" $extra) | nindent 2 }}
spec:
  restartPolicy: Never
  {{- include "heatspindle.podSettings" (dict "top" .top "antiAffinity" (include "heatspindle.apart" .top) "node" .node) | trim | nindent 2 }}
  {{- $report := eq .name "fleet" }}
  containers:
    - {{ include "heatspindle.container" (dict "top" .top "resources" .values.resources "soak" (include "heatspindle.argument" .values.duration) "report" $report) | indent 6 | trim }}
  {{- if $report }}
  {{- include "heatspindle.nodeReportVolumes" . | nindent 2 }}
  {{- end }}
{{- end -}}
