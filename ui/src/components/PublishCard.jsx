import { useTranslation } from '../i18n/index.js';
import { describeError } from '../errors.js';
import { isBlank } from '../paths.js';
import { ErrorText, ExternalLink, KeyHint, Log, ProblemText, Progress } from './common.jsx';

// Password, closing day and selection limit of the gallery about to be published; all optional.
function GalleryOptions({ create }) {
  const { t } = useTranslation();
  const { galleryOptions, setGalleryOption } = create;
  const field = (name) => ({
    value: galleryOptions[name],
    onChange: (event) => setGalleryOption(name, event.target.value),
  });
  return (
    <fieldset className="options">
      <legend>{t('publish.optionsTitle')}</legend>
      <div className="grid">
        <label className="field">
          {t('publish.password')}
          <input
            className="text-input"
            type="password"
            autoComplete="new-password"
            spellCheck={false}
            data-testid="gallery-password"
            placeholder={t('publish.passwordPlaceholder')}
            {...field('password')}
          />
        </label>
        <label className="field">
          {t('publish.endDate')}
          <input className="text-input" type="date" data-testid="gallery-end-date" {...field('endDate')} />
        </label>
        <label className="field">
          {t('publish.selectionLimit')}
          <input
            className="text-input"
            // Text, not a number field: one that does not read as a number would otherwise
            // come through as empty, and the gallery would go out without its limit.
            type="text"
            inputMode="numeric"
            data-testid="gallery-selection-limit"
            placeholder={t('publish.selectionLimitPlaceholder')}
            {...field('selectionLimit')}
          />
        </label>
      </div>
      {!create.optionsValid && (
        <ErrorText data-testid="gallery-options-error">{t('publish.optionsInvalid')}</ErrorText>
      )}
    </fieldset>
  );
}

export default function PublishCard({ create, apiKey, onOpenSettings }) {
  const { t } = useTranslation();
  const { galleryName, publishStatus, publishProgress, publishLog, publishError, publishedUrl } = create;
  const running = publishStatus === 'running';
  const stopping = create.stopStatus === 'running';

  return (
    <section className="card">
      <h2>{t('publish.sectionTitle')}</h2>
      <p className="hint">{t('publish.hint')}</p>
      <div className="row">
        <label className="field">
          {t('publish.galleryName')}
          <input
            className="text-input"
            type="text"
            data-testid="gallery-name"
            placeholder={t('publish.galleryNamePlaceholder')}
            value={galleryName}
            onChange={(event) => create.setGalleryName(event.target.value)}
          />
        </label>
      </div>
      <GalleryOptions create={create} />
      {isBlank(apiKey) && (
        <KeyHint data-testid="publish-needs-key" text={t('publish.needsKey')} onOpenSettings={onOpenSettings} />
      )}
      <div className="row">
        <button
          type="button"
          className="primary"
          data-testid="publish"
          disabled={!create.publishEnabled}
          onClick={create.publish}
        >
          {running ? t('publish.running') : t('publish.run')}
        </button>
        {running && (
          <button type="button" data-testid="publish-stop" disabled={stopping} onClick={create.stopPublish}>
            {stopping ? t('publish.stopping') : t('publish.stop')}
          </button>
        )}
      </div>
      {create.stopError && (
        <ErrorText data-testid="publish-stop-error">{describeError(t, create.stopError)}</ErrorText>
      )}
      {publishStatus !== 'idle' && publishProgress.total > 0 && (
        <Progress
          data-testid="publish-progress"
          done={publishProgress.done}
          total={publishProgress.total}
          label={t('common.progressCount', publishProgress)}
        />
      )}
      {publishError && <ProblemText data-testid="publish-error" error={publishError} onOpenSettings={onOpenSettings} />}
      {publishLog.length > 0 && <Log data-testid="publish-log" lines={publishLog} />}
      {publishedUrl && (
        <div className="row gallery-result">
          <span className="path">
            {t('publish.resultLabel')} <ExternalLink url={publishedUrl} data-testid="publish-url" />
          </span>
          <button type="button" data-testid="copy-link" onClick={create.copyLink}>
            {create.linkCopied ? t('publish.copied') : t('publish.copy')}
          </button>
        </div>
      )}
    </section>
  );
}
