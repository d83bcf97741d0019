{{/* The app.kubernetes.io/name label: the chart's name or nameOverride. */}}
{{- define "heatspindle.name" -}}
{{- default .Chart.Name .Values.nameOverride | trunc 63 | trimSuffix "-" -}}
{{- end -}}

{{/* The objects' name: fullnameOverride, or the release's name with the name
after it unless it holds it already; at most 63 characters, as a label's value. */}}
{{- define "heatspindle.fullname" -}}
{{- $name := include "heatspindle.name" . -}}
{{- if .Values.fullnameOverride -}}
{{- .Values.fullnameOverride | trunc 63 | trimSuffix "-" -}}
{{- else if contains $name .Release.Name -}}
{{- .Release.Name | trunc 63 | trimSuffix "-" -}}
{{- else -}}
{{- printf "%s-%s" .Release.Name $name | trunc 63 | trimSuffix "-" -}}
{{- end -}}
{{- end -}}

{{/* The use's app.kubernetes.io/component label. */}}
{{- define "heatspindle.component" -}}
{{- $components := dict "daemonset" "burn-in" "job" "soak" "fleet" "fleet" "exclusive-pod" "exclusive" -}}
{{- if not (hasKey $components .Values.use) -}}
{{- fail (printf "use is %q: one of daemonset, job, fleet, exclusive-pod" .Values.use) -}}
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

{{/* The labels of every object: those above, the chart's own, then
.Values.labels (the chart's win). */}}
{{- define "heatspindle.labels" -}}
{{- $chart := printf "%s-%s" .top.Chart.Name .top.Chart.Version | replace "+" "_" | trunc 63 | trimSuffix "-" -}}
{{- $own := dict "helm.sh/chart" $chart "app.kubernetes.io/version" .top.Chart.AppVersion
  "app.kubernetes.io/managed-by" .top.Release.Service "app.kubernetes.io/part-of" "heatspindle" -}}
{{- toYaml (merge $own (fromYaml (include "heatspindle.selectorLabels" .)) .top.Values.labels) -}}
{{- end -}}

{{/* The labels of every pod: those of every object, then .Values.podLabels. */}}
{{- define "heatspindle.podLabels" -}}
{{- toYaml (merge (fromYaml (include "heatspindle.labels" .)) .top.Values.podLabels) -}}
{{- end -}}

{{/* A pod template's metadata; .top is the root. */}}
{{- define "heatspindle.podMetadata" -}}
labels:
  {{- include "heatspindle.podLabels" . | nindent 2 }}
{{- with .top.Values.podAnnotations }}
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
m, h, d; the schema holds it to the soak's own range) in seconds, rounded up. */}}
{{- define "heatspindle.durationSeconds" -}}
{{- $text := include "heatspindle.argument" . -}}
{{- $scale := get (dict "" 1000 "ms" 1 "s" 1000 "m" 60000 "h" 3600000 "d" 86400000) (regexReplaceAll "^[0-9]+" $text "") -}}
{{- div (add (mul (regexFind "^[0-9]+" $text | atoi) $scale) 999) 1000 -}}
{{- end -}}

{{/* The image: repository@digest, or repository:tag (the appVersion when empty). */}}
{{- define "heatspindle.image" -}}
{{- with .Values.image -}}
{{- if .digest -}}
{{- printf "%s@%s" .repository .digest -}}
{{- else -}}
{{- printf "%s:%s" .repository (.tag | default $.Chart.AppVersion) -}}
{{- end -}}
{{- end -}}
{{- end -}}

{{/* What every pod has: nodes, priority, pull secrets, timing and the
restrictive securityContext. .top is the root; .affinity the pod's own
anti-affinity term, if any, added to .Values.affinity. */}}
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
{{- $_ := set $anti "requiredDuringSchedulingIgnoredDuringExecution" (append $terms .) -}}
{{- $_ := set $affinity "podAntiAffinity" $anti -}}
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
securityContext:
  runAsNonRoot: true
  runAsUser: 65534
  runAsGroup: 65534
  seccompProfile:
    type: RuntimeDefault
{{- end -}}

{{/* The container's fields that every use shares; .top is the root, .resources its
resources, .args (where given) the program's arguments in place of .Values.args,
and .soak (where given) heatspindle-soak's DURATION, as text, after its .options:
the soak runs the program, its short summary the termination message. A DURATION
of its own (not forever) is HEATSPINDLE_DURATION, so that a kustomize patch sets
it by name. */}}
{{- define "heatspindle.container" -}}
name: heatspindle
{{- with .soak }}
{{- $command := concat (list "/usr/bin/tini" "-g" "--" "/usr/bin/heatspindle-soak" "--message" "/dev/termination-log") ($.options | default list) }}
command: {{ append $command (ternary "forever" "$(HEATSPINDLE_DURATION)" (eq . "forever")) | toJson }}
{{- if ne . "forever" }}
env:
  - name: HEATSPINDLE_DURATION
    value: {{ . | quote }}
{{- end }}
terminationMessagePath: /dev/termination-log
terminationMessagePolicy: File
{{- end }}
image: {{ include "heatspindle.image" .top | quote }}
imagePullPolicy: {{ .top.Values.image.pullPolicy }}
args:
{{- range .args | default .top.Values.args }}
  - {{ include "heatspindle.argument" . | quote }}
{{- end }}
resources:
  {{- toYaml .resources | nindent 2 }}
securityContext:
  allowPrivilegeEscalation: false
  readOnlyRootFilesystem: true
  capabilities:
    drop: ["ALL"]
{{- end -}}
